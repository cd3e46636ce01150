#include "sorrel/DurableLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

void ToStderr(const std::string& text) {
    const std::string line = "libsorrel: " + text + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

const char* NotRegularKind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// The test seam's fault for `call` ("write", "fdatasync"), 0 when none.
int InjectedFault(const char* call) {
    const char* file = std::getenv("LIBSORREL_FAULT_FILE");
    if (!file || !*file) return 0;
    FILE* f = std::fopen(file, "r");
    if (!f) return 0;
    char which[32] = {}, error[32] = {};
    const int got = std::fscanf(f, "%31s %31s", which, error);
    std::fclose(f);
    if (got != 2 || std::strcmp(which, call) != 0) return 0;
    if (std::strcmp(error, "ENOSPC") == 0) return ENOSPC;
    if (std::strcmp(error, "EDQUOT") == 0) return EDQUOT;
    return EIO;
}

std::string LocalTime(time_t when) {
    struct tm local;
    char text[32];
    if (!localtime_r(&when, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return "?";
    return text;
}

// Whole lines of a spool file; a torn last line (a crash in its append) is
// left out.
std::vector<std::string> ReadLines(const std::string& path, bool& torn) {
    std::vector<std::string> lines;
    torn = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return lines;
    struct stat st;
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            torn = true;
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// Pid of a spool file name "indications.<pid>.spool"; 0 for other names.
pid_t SpoolWriter(const std::string& name) {
    const std::string prefix = "indications.", suffix = ".spool";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<pid_t>(std::atol(pid.c_str()));
}

// A spool file nobody writes any more: its process is gone, or it is this
// process's own from a copy of the library unloaded since.
bool Abandoned(pid_t pid) { return pid > 0 && (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)); }

std::vector<std::string> AbandonedSpools(const std::string& dir) {
    std::vector<std::pair<time_t, std::string>> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    while (dirent* e = ::readdir(d)) {
        if (!Abandoned(SpoolWriter(e->d_name))) continue;
        struct stat st;
        const std::string path = dir + "/" + e->d_name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.emplace_back(st.st_mtime, path);
    }
    ::closedir(d);
    std::sort(found.begin(), found.end());  // the oldest spool's lines first
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(f.second);
    return paths;
}

}  // namespace

DurableLog::DurableLog(std::string logPath, std::string spoolDir,
                       std::function<void(int priority, const std::string&)> notice)
    : m_logPath(std::move(logPath)),
      m_spoolDir(std::move(spoolDir)),
      m_spoolPath(m_spoolDir + "/indications." + std::to_string(::getpid()) + ".spool"),
      m_notice(std::move(notice)),
      m_ownerPid(::getpid()) {
    AdoptLeftovers();
}

DurableLog::~DurableLog() {
    // A forked child that exits without exec: the spool is its parent's.
    if (::getpid() != m_ownerPid) return;
    std::thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        thread = m_thread;
        m_thread = nullptr;
    }
    m_wake.notify_all();
    if (thread) {
        // A thread of the process before a fork does not exist here.
        if (m_threadPid == ::getpid()) {
            thread->join();
            delete thread;
        }
    }
    std::deque<Notice> notices;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Drain(notices, false);
        if (!m_pending.empty())
            notices.push_back({LOG_WARNING, std::to_string(m_pending.size()) + " reports not yet written to " +
                                                m_logPath +
                                                (m_spoolFileOk ? " stay in " + m_spoolPath +
                                                                     " for the next process that loads the library"
                                                               : " are lost: the spool file could not hold them")});
        CloseLog();
    }
    Tell(notices);
}

bool DurableLog::LeftoverSpool(const std::string& spoolDir) { return !AbandonedSpools(spoolDir).empty(); }

void DurableLog::AdoptLeftovers() {
    std::deque<Notice> notices;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& path : AbandonedSpools(m_spoolDir)) {
            bool torn = false;
            const std::vector<std::string> lines = ReadLines(path, torn);
            for (const std::string& line : lines) {
                m_pending.push_back(line);
                m_pendingBytes += line.size();
            }
            m_counts.spooled += lines.size();
            if (path != m_spoolPath) ::unlink(path.c_str());
            if (torn) notices.push_back({LOG_WARNING, path + " ended in a torn line (left out)"});
            if (!lines.empty())
                notices.push_back({LOG_NOTICE, std::to_string(lines.size()) + " reports spooled by an earlier process (" +
                                                   path + ") are written to " + m_logPath + " first"});
        }
        if (!m_pending.empty()) {
            m_since = ::time(nullptr);
            RewriteSpoolFile();
            Drain(notices, false);
            if (!m_pending.empty()) StartRetryThread();
        }
    }
    Tell(notices);
}

DurableLog::Counts DurableLog::counts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Counts c = m_counts;
    c.pending = m_pending.size();
    return c;
}

void DurableLog::Append(const std::string& line) {
    std::deque<Notice> notices;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int error = 0;
        if (m_pending.empty() && WriteDurably(line, error, true)) return;
        if (!m_pending.empty()) {
            // Behind the spooled lines, in order; then as many as will go.
            Spool(line, 0, notices);
            Drain(notices, true);
        } else {
            Spool(line, error, notices);
        }
        if (!m_pending.empty()) StartRetryThread();
    }
    Tell(notices);
}

void DurableLog::CloseLog() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// Opens the log for appending while the path still names the file opened
// (a log renamed, removed or replaced is opened again). O_NONBLOCK: a FIFO
// planted there never holds the caller.
bool DurableLog::EnsureOpen(int& error, bool loud) {
    struct stat st;
    // A descriptor closed behind the library's back (a daemon's detach
    // closes them all) may name another file now: forgotten, not closed.
    if (m_fd >= 0 && (::fstat(m_fd, &st) != 0 || st.st_dev != m_dev || st.st_ino != m_ino)) m_fd = -1;
    if (m_fd >= 0 && (::lstat(m_logPath.c_str(), &st) != 0 || st.st_dev != m_dev || st.st_ino != m_ino)) CloseLog();
    if (m_fd >= 0) return true;
    const int fd = ::open(m_logPath.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0640);
    if (fd < 0) {
        error = errno;
        if (!loud) return false;
        if ((error == ELOOP || error == ENXIO) && ::lstat(m_logPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            ToStderr(m_logPath + " refused: " + NotRegularKind(st.st_mode));
        else
            ToStderr("cannot open " + m_logPath + ": " + std::strerror(error));
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = errno;
        if (S_ISREG(st.st_mode)) {
            if (loud) ToStderr("cannot open " + m_logPath + ": " + std::strerror(error));
        } else {
            error = ENXIO;
            if (loud) ToStderr(m_logPath + " refused: " + NotRegularKind(st.st_mode));
        }
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return true;
}

bool DurableLog::WriteDurably(const std::string& line, int& error, bool loud) {
    if (!EnsureOpen(error, loud)) return false;
    struct stat st;
    const off_t before = ::fstat(m_fd, &st) == 0 ? st.st_size : -1;
    ssize_t written = -1;
    if (const int fault = InjectedFault("write")) {
        errno = fault;
    } else {
        do {
            written = ::write(m_fd, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
    }
    if (written == static_cast<ssize_t>(line.size())) {
        const int fault = InjectedFault("fdatasync");
        if (fault == 0 && ::fdatasync(m_fd) == 0) return true;
        error = fault ? fault : errno;
        if (loud) ToStderr("cannot sync " + m_logPath + ": " + std::strerror(error));
    } else {
        error = written < 0 ? errno : ENOSPC;
        if (loud)
            ToStderr((written < 0 ? "cannot write " : "short write to ") + m_logPath + ": " + std::strerror(error));
    }
    // What this call left in the log goes, unless another writer appended
    // since: the line is written again whole from the spool.
    const off_t mine = written > 0 ? written : 0;
    if (before >= 0 && ::fstat(m_fd, &st) == 0 && st.st_size == before + mine && mine > 0)
        if (::ftruncate(m_fd, before) != 0) ToStderr("cannot cut back " + m_logPath + ": " + std::strerror(errno));
    CloseLog();
    return false;
}

void DurableLog::Spool(const std::string& line, int error, std::deque<Notice>& notices) {
    if (m_pendingBytes + line.size() > kMaxSpoolBytes) {
        ++m_counts.refused;
        if (!m_refusing)
            notices.push_back({LOG_ERR, "the spool for " + m_logPath + " is full (" +
                                            std::to_string(m_pending.size()) +
                                            " reports): further reports are dropped until it is written"});
        m_refusing = true;
        return;
    }
    const bool first = m_pending.empty();
    m_pending.push_back(line);
    m_pendingBytes += line.size();
    ++m_counts.spooled;
    if (first) {
        m_since = ::time(nullptr);
        m_lateAtStart = m_counts.late;
        notices.push_back({LOG_ERR, "cannot write " + m_logPath + ": " + std::strerror(error) +
                                        "; reports are kept in " + m_spoolPath +
                                        " and written in their order once it works (a reboot before then loses "
                                        "them)"});
    }
    if (m_spoolFileOk) {
        if (::mkdir(m_spoolDir.c_str(), 0700) != 0 && errno != EEXIST) {
            m_spoolFileOk = false;
        } else {
            const int fd = ::open(m_spoolPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            m_spoolFileOk = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            if (fd >= 0) ::close(fd);
        }
        if (!m_spoolFileOk)
            notices.push_back({LOG_ERR, "cannot keep spooled reports in " + m_spoolPath + ": " +
                                            std::strerror(errno) + "; they are held in memory only, a crash loses them"});
    }
}

void DurableLog::Drain(std::deque<Notice>& notices, bool loud) {
    size_t written = 0;
    while (!m_pending.empty()) {
        int error = 0;
        if (!WriteDurably(m_pending.front(), error, loud)) break;
        m_pendingBytes -= m_pending.front().size();
        m_pending.pop_front();
        ++m_counts.late;
        ++written;
    }
    if (written == 0) return;
    RewriteSpoolFile();
    if (!m_pending.empty()) return;
    const uint64_t late = m_counts.late - m_lateAtStart;
    notices.push_back({LOG_NOTICE, std::to_string(late) + " spooled reports written to " + m_logPath +
                                       " (held since " + LocalTime(m_since) + ")" +
                                       (m_refusing ? "; " + std::to_string(m_counts.refused) +
                                                         " reports dropped in all while the spool was full"
                                                   : std::string())});
    m_refusing = false;
    m_since = 0;
    m_lateAtStart = m_counts.late;
}

// The spool file holds exactly the pending lines: replaced whole by a new
// file, or removed when none is left.
void DurableLog::RewriteSpoolFile() {
    if (m_pending.empty()) {
        ::unlink(m_spoolPath.c_str());
        m_spoolFileOk = true;
        return;
    }
    if (::mkdir(m_spoolDir.c_str(), 0700) != 0 && errno != EEXIST) return;
    const std::string temporary = m_spoolPath + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_spoolFileOk = false;
        return;
    }
    std::string text;
    for (const std::string& line : m_pending) text += line;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    m_spoolFileOk = ok && ::rename(temporary.c_str(), m_spoolPath.c_str()) == 0;
    if (!m_spoolFileOk) ::unlink(temporary.c_str());
}

void DurableLog::StartRetryThread() {
    if (m_thread && m_threadPid == ::getpid()) return;
    // After a fork the old thread is not there: its handle is let go.
    m_thread = nullptr;
    m_stop = false;
    m_threadPid = ::getpid();
    try {
        m_thread = new std::thread(&DurableLog::RetryLoop, this);
    } catch (...) {
        m_thread = nullptr;  // the next call tries again
    }
}

void DurableLog::RetryLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (m_pending.empty()) {
            m_wake.wait(lock);
            continue;
        }
        m_wake.wait_for(lock, std::chrono::seconds(1));
        if (m_stop) break;
        std::deque<Notice> notices;
        Drain(notices, false);  // quiet: a failing retry every second says nothing new
        lock.unlock();
        Tell(notices);
        lock.lock();
    }
}

void DurableLog::Tell(std::deque<Notice>& notices) {
    for (const Notice& notice : notices) {
        ToStderr(notice.text);
        if (m_notice) m_notice(notice.priority, "libsorrel: " + notice.text);
    }
    notices.clear();
}
