// Registry of the platform stand-in, kept as plain files:
//
//   <root>/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/<KEY>/<SUBKEY>/.../V_<NAME>
//
// A key is a directory whose path is the key path with every component
// upper-cased ("\" separates components), so key names are case-insensitive;
// keys are never created here. A value is the file V_ + the upper-cased value
// name. Content is plain text: a number (type 4) in decimal (readers also take
// 0x-hexadecimal and surrounding blanks of any length; it must fit 32 bits
// unsigned), a string (types 1 and 2) as its bytes without terminator. Readers
// drop one trailing line feed, so `echo 60 > V_MONITORINTERVAL` works. A value
// must be a regular file: a symbolic link, FIFO or device in its place is
// refused (traced), never followed or opened for blocking.
//
// A write never changes an existing file: it creates
// ".tmp.V_<NAME>.<pid>.<n>" (O_EXCL), writes the content, fsyncs it, renames
// it over the value and fsyncs the key's directory. A reader keeps reading
// the file it opened, and never waits for a writer. A write that would not
// change the content is skipped. QmxRegSetValueUnsynced leaves out both
// fsyncs: for a value written very often whose readers check the content
// themselves. QmxRegAppendValue appends to the value's file, unsynced: a log
// of self-checking records, one write per record instead of a new file
// (whose rename over the old one costs ext4 a journal update and an inode).
// Appended bytes never change once written; a reader sees the log grow.
//
// Crash points of a write, and what the value then holds:
//   1 tmp created   2 content written   3 tmp fsynced   4 renamed
//   5 directory fsynced
//   process killed before 4: the old content; the tmp file stays until the
//     next process opens the key (then removed, its writer being dead).
//   process killed after 4: the new content (the page cache holds it).
//   power loss: the old content, or the new one once 4 reached the disk;
//     after 5 the new one. Renames reach the disk in the order they were
//     made. Unsynced, the new name may come back with empty or torn content
//     until the next flush.
// An append is one write to the existing file: a kill keeps it; a power loss
// before the next flush may cut the appended tail or leave it damaged, in
// any order with other writes (a synced write before it is on the disk).
// RegFlushKey fsyncs the unsynced and appended values written since the last
// flush, then each key directory with unsynced renames: after it returns, no
// value goes back to an older content on a power loss. A failed flush keeps
// its names pending. A process that flushes after each batch of writes (the
// daemon, once per cycle) may leave step 5 of its synced writes to the flush
// (QmxRegDeferDirectorySync): a power loss then takes back at most the writes
// since the last flush, and never leaves a value empty. A journalling file
// system (ext4 with its journal, XFS) brings renames back in the order they
// were made, so newest first; the daemon's records rely on that order.
// QmxRegSetValueLazy leaves step 5 to the next flush that has other work in
// the key's directory (an append-only flush too); a flush with nothing else
// keeps it pending: a value for which an older content after a power loss
// costs nothing but a repeated check.
//
// Failures: every failed system call of a write, append or flush goes to the
// observer (QmxRegSetObserver) with the value file or key directory it
// concerned and errno, and so does the end of every write that went to the
// disk; a write that found its content already there goes nowhere, so it is
// never taken for a sign that the disk works. A write that fails before its
// rename leaves the old content (its temporary file removed); one whose
// directory sync fails has renamed, and the next flush syncs it again.
//
// Helper files (names starting with ".", never taken for values):
//   .tmp.V_<NAME>.<pid>.<n>   a write in progress; one whose process is gone
//                             is removed when a process first opens its key.
//   .tmp.V_PROBE.<pid>.<n>    in the store's root: a probe (QmxRegProbeWrite),
//                             removed at once; one a crash left goes at the
//                             next probe.
// Files ".swap.*" and ".flushed.*" of the earlier store are removed then too.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"

#define QMX_TRACE_SOURCE "Registry"

struct QmxRegKey {
    std::string dir;  // absolute directory; empty for the predefined root
    bool root;
    // The key's directory, opened once, so that value operations walk one
    // component instead of the whole store path.
    int dirfd;
};

namespace {

const char* const kStoreRoot = "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE";

QmxRegKey g_localMachine{std::string(), true, -1};

std::mutex g_keysMutex;
std::unordered_set<QmxRegKey*> g_liveKeys;

struct Fault {
    std::atomic<unsigned> count{0};
    std::atomic<LONG> error{ERROR_FILE_NOT_FOUND};
};
Fault g_faults[5];

bool TakeFault(QmxRegOp op, LONG& error) {
    Fault& fault = g_faults[static_cast<int>(op)];
    unsigned pending = fault.count.load();
    while (pending > 0) {
        if (fault.count.compare_exchange_weak(pending, pending - 1)) {
            error = fault.error.load();
            return true;
        }
    }
    return false;
}

LONG Fail(LONG error) {
    SetLastError(static_cast<DWORD>(error));
    return error;
}

std::string Upper(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool IsLiveKey(HKEY key) {
    if (key == &g_localMachine) return true;
    if (!key) return false;
    std::lock_guard<std::mutex> lock(g_keysMutex);
    return g_liveKeys.count(key) != 0;
}

std::string KeyDirectory(HKEY key) { return key->root ? QmxRootPath(kStoreRoot) : key->dir; }

// Directory of `subKey` below `base`; false for a name that would leave the
// store ("." or ".." components, "/" inside a component).
bool SubKeyDirectory(const std::string& base, const char* subKey, std::string& dir) {
    dir = base;
    std::string part;
    for (const char* p = subKey;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (part == "." || part == "..") return false;
            if (!part.empty()) dir += "/" + Upper(part);
            part.clear();
            if (*p == '\0') break;
        } else {
            if (*p == '/') return false;
            part += *p;
        }
    }
    return true;
}

std::string ValueName(const char* name) { return "V_" + Upper(name); }

// Where value operations start: the key's open directory with the bare value
// name, or the whole path for the predefined root.
int ValueDirFd(HKEY key) { return key->dirfd >= 0 ? key->dirfd : AT_FDCWD; }
std::string ValueRelPath(HKEY key, const std::string& name) {
    return key->dirfd >= 0 ? name : KeyDirectory(key) + "/" + name;
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

bool ReadAt(int fd, char* buf, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, buf + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A value file where a plain file must be is refused with one trace line.
LONG Refuse(const std::string& where, const std::string& why) {
    QMX_TRACE(1, "registry value %s refused: %s", where.c_str(), why.c_str());
    return ERROR_INVALID_DATA;
}

// An open value file: its length without one trailing line feed.
struct ValueFile {
    // `path` is relative to `dirfd`, or absolute with AT_FDCWD; `where` names
    // the file in a trace line.
    LONG open(int dirfd, const std::string& path, const std::string& where) {
        std::string why;
        int fd = QmxOpenRegularFile(dirfd, path.c_str(), O_RDONLY, 0, &why);
        if (fd < 0) {
            const int err = errno;
            if (err == ENXIO && why == "a directory") return ERROR_FILE_NOT_FOUND;
            if (err == ELOOP || err == ENXIO) return Refuse(where, why);
            return static_cast<LONG>(QmxErrorFromErrno(err));
        }
        handle.reset(new Fd(fd));
        struct stat st;
        if (::fstat(fd, &st) != 0) return static_cast<LONG>(QmxErrorFromErrno(errno));
        length = static_cast<uint64_t>(st.st_size);
        if (length > 0) {
            char last = 0;
            if (!ReadAt(fd, &last, 1, static_cast<off_t>(length - 1))) return ERROR_READ_FAULT;
            if (last == '\n') --length;
        }
        return ERROR_SUCCESS;
    }
    // Reads the first `count` bytes (count <= length).
    bool read(char* buf, size_t count) const { return ReadAt(handle->get(), buf, count, 0); }

    std::unique_ptr<Fd> handle;
    uint64_t length = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Decimal or 0x-hexadecimal with surrounding blanks, within 32 bits unsigned,
// fed piece by piece so that blanks of any length cost no memory.
class NumberParser {
public:
    // False once the text can no longer be a number.
    bool feed(const char* text, size_t n) {
        for (size_t i = 0; i < n && m_state != State::Bad; ++i) step(text[i]);
        return m_state != State::Bad;
    }
    bool finish(DWORD& value) const {
        if (m_state == State::Bad || m_digits == 0) return false;
        value = static_cast<DWORD>(m_result);
        return true;
    }

private:
    enum class State { Leading, Zero, Digits, Trailing, Bad };
    void step(char c) {
        switch (m_state) {
            case State::Leading:
                if (IsBlank(c)) return;
                if (c == '0') {
                    m_state = State::Zero;  // "0", or the start of "0x"
                    m_digits = 1;
                    return;
                }
                m_state = State::Digits;
                digit(c);
                return;
            case State::Zero:
                m_state = State::Digits;
                if (c == 'x' || c == 'X') {
                    m_base = 16;
                    m_digits = 0;
                    return;
                }
                digit(c);
                return;
            case State::Digits: digit(c); return;
            case State::Trailing:
                if (!IsBlank(c)) m_state = State::Bad;
                return;
            case State::Bad: return;
        }
    }
    void digit(char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        unsigned value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (m_base == 16 && c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (m_base == 16 && c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else {
            m_state = m_digits > 0 && IsBlank(ch) ? State::Trailing : State::Bad;
            return;
        }
        m_result = m_result * m_base + value;
        ++m_digits;
        if (m_result > UINT32_MAX) m_state = State::Bad;
    }

    State m_state = State::Leading;
    unsigned m_base = 10;
    uint64_t m_result = 0;
    size_t m_digits = 0;
};

LONG ReadNumber(const ValueFile& file, DWORD& value) {
    NumberParser parser;
    char buf[4096];
    for (uint64_t offset = 0; offset < file.length;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), file.length - offset));
        if (!ReadAt(file.handle->get(), buf, count, static_cast<off_t>(offset))) return ERROR_READ_FAULT;
        if (!parser.feed(buf, count)) return ERROR_INVALID_DATA;
        offset += count;
    }
    return parser.finish(value) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

void CallFailed(const char* call, const std::string& path, int error);

// True when the value file `name` (relative to `dirfd`) holds exactly
// `content`. `st` receives the file's status; st_mode stays 0 when there is
// no regular file. `where` names the file in a failure.
bool HoldsContent(int dirfd, const std::string& name, const std::string& content, struct stat& st,
                  const std::string& where) {
    st.st_mode = 0;
    int fd = QmxOpenRegularFile(dirfd, name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        // Absent, or no plain file (replaced by the write): no failure.
        if (errno != ENOENT && errno != ELOOP && errno != ENXIO) CallFailed("open", where, errno);
        return false;
    }
    Fd guard(fd);
    if (::fstat(fd, &st) != 0) {
        st.st_mode = 0;
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) != content.size()) return false;
    std::string current(content.size(), '\0');
    if (!content.empty() && !ReadAt(fd, &current[0], current.size(), 0)) return false;
    return current == content;
}

// Store state of this process: names written without an fsync since the
// last flush, and directories holding renames not yet synced.
std::mutex g_pendingMutex;
struct Pending {
    std::set<std::string> unsynced;
    bool renamed = false;
    // A lazy rename: its directory is synced by the next flush that has
    // other work in that directory (a rename, an append, an unsynced write);
    // until then it stays pending, and a flush with nothing else leaves it.
    bool lazy = false;
};
std::map<std::string, Pending> g_pending;
// Key directories already cleared of helper files left by dead writers.
std::set<std::string> g_checkedDirs;
// Temporary files this process is writing now (directory + "/" + name).
std::set<std::string> g_inFlight;
std::atomic<unsigned long> g_tmpCounter{0};
std::atomic<bool> g_deferDirectorySync{false};

std::function<void(const QmxRegFsOp&)> g_recorder;
std::mutex g_recorderMutex;

void Record(QmxRegFsOp::Kind kind, const std::string& dir, const std::string& name,
            const std::string& target = std::string(), const std::string& data = std::string()) {
    std::function<void(const QmxRegFsOp&)> recorder;
    {
        std::lock_guard<std::mutex> lock(g_recorderMutex);
        recorder = g_recorder;
    }
    if (recorder) recorder(QmxRegFsOp{kind, dir, name, target, data});
}

std::function<void(const QmxRegEvent&)> g_observer;
std::mutex g_observerMutex;

void Tell(const QmxRegEvent& event) {
    std::function<void(const QmxRegEvent&)> observer;
    {
        std::lock_guard<std::mutex> lock(g_observerMutex);
        observer = g_observer;
    }
    if (!observer) return;
    const int saved = errno;  // callers go on with the failed call's errno
    observer(event);
    errno = saved;
}

// A failed system call of a write; errno stays `error`.
void CallFailed(const char* call, const std::string& path, int error) {
    Tell(QmxRegEvent{QmxRegEvent::CallFailed, call, path, error, false, false, false});
    errno = error;
}

void WriteDone(bool ok) { Tell(QmxRegEvent{QmxRegEvent::WriteDone, "", std::string(), 0, ok, false, false}); }

void TellFlush(bool root, bool synced, bool ok) {
    Tell(QmxRegEvent{QmxRegEvent::FlushDone, "", std::string(), 0, ok, root, synced});
}

// fsync, or the fault a test injected for it.
int Sync(int fd, bool directory = false) {
    LONG injected;
    if (TakeFault(QmxRegOp::Sync, injected) || (directory && TakeFault(QmxRegOp::SyncDirectory, injected))) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// Process id in a temporary file's name ".tmp.V_<NAME>.<pid>.<n>"; 0 when
// the name has another form.
pid_t TmpWriter(const std::string& name) {
    const size_t last = name.rfind('.');
    if (last == std::string::npos || last == 0) return 0;
    const size_t before = name.rfind('.', last - 1);
    if (before == std::string::npos) return 0;
    const std::string pid = name.substr(before + 1, last - before - 1);
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(pid));
}

// Whether the writer of a temporary file may still be at work: a live
// process, or this one with the file in flight. A dead writer's pid may be
// reused; its file then waits for a later start.
bool WriterAlive(const std::string& dir, const std::string& name) {
    const pid_t pid = TmpWriter(name);
    if (pid <= 0) return false;
    if (pid == ::getpid()) {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        return g_inFlight.count(dir + "/" + name) != 0;
    }
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Removes the helper files that no live writer owns: temporary files of
// dead processes, files of the earlier store's swap and kept copies. Once
// per key directory and process.
void RemoveLeftovers(const std::string& dir) {
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        if (!g_checkedDirs.insert(dir).second) return;
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 5, ".tmp.") == 0 || name.compare(0, 6, ".swap.") == 0 ||
            name.compare(0, 9, ".flushed.") == 0)
            names.push_back(name);
    }
    const int dirfd = ::dirfd(listing);
    for (const std::string& name : names) {
        if (name.compare(0, 5, ".tmp.") == 0 && WriterAlive(dir, name)) continue;
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) {
            Record(QmxRegFsOp::Unlink, dir, name);
            QMX_TRACE(3, "registry helper file %s/%s removed: its writer is gone", dir.c_str(), name.c_str());
        }
    }
    ::closedir(listing);
}

// Replacement through a new file renamed over the value, synced before the
// rename unless `sync` is false.
LONG ReplaceByNewFile(const std::string& dir, int dirfd, const std::string& prefix, const std::string& name,
                      const std::string& content, mode_t mode, bool sync, bool syncDirectory, bool lazyRename) {
    // O_EXCL: a name planted in advance (a FIFO, a link) is never opened.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = ".tmp." + name + "." + std::to_string(::getpid()) + "." + std::to_string(g_tmpCounter++);
        {
            std::lock_guard<std::mutex> lock(g_pendingMutex);
            g_inFlight.insert(dir + "/" + tmp);
        }
        fd = ::openat(dirfd, (prefix + tmp).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
        if (fd < 0) {
            const int err = errno;
            std::lock_guard<std::mutex> lock(g_pendingMutex);
            g_inFlight.erase(dir + "/" + tmp);
            errno = err;
            if (err != EEXIST) break;
        }
    }
    // Failures name the value: the temporary file is gone when one is read.
    const std::string value = dir + "/" + name;
    if (fd < 0) {
        CallFailed("create", value, errno);
        return static_cast<LONG>(QmxErrorFromErrno(errno));
    }
    Record(QmxRegFsOp::Create, dir, tmp);
    int err = 0;
    bool ok = QmxWriteAll(fd, content.data(), content.size());
    if (!ok) {
        err = errno;
        CallFailed("write", value, err);
    } else if (::fchmod(fd, mode) != 0) {
        ok = false;
        err = errno;
        CallFailed("chmod", value, err);
    }
    if (ok) Record(QmxRegFsOp::Write, dir, tmp, std::string(), content);
    if (ok && sync) {
        ok = Sync(fd) == 0;
        err = errno;
        if (ok)
            Record(QmxRegFsOp::SyncFile, dir, tmp);
        else
            CallFailed("fsync", value, err);
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
        CallFailed("close", value, err);
    }
    if (ok && ::renameat(dirfd, (prefix + tmp).c_str(), dirfd, (prefix + name).c_str()) != 0) {
        ok = false;
        err = errno;
        CallFailed("rename", value, err);
    }
    if (ok) {
        Record(QmxRegFsOp::Rename, dir, tmp, name);
    } else if (::unlinkat(dirfd, (prefix + tmp).c_str(), 0) == 0) {
        Record(QmxRegFsOp::Unlink, dir, tmp);
    }
    // A synced write is on the disk when it returns: its rename too, unless
    // the process leaves the directory to its next flush.
    const bool deferDirectory = lazyRename || (!syncDirectory && g_deferDirectorySync.load());
    bool dirSynced = false;
    if (ok && sync && !deferDirectory) {
        int dirSync = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirSync < 0) CallFailed("open", dir, errno);
        dirSynced = dirSync >= 0 && Sync(dirSync, true) == 0;
        if (dirSynced) {
            Record(QmxRegFsOp::SyncDir, dir, std::string());
        } else {
            err = errno;
            if (dirSync >= 0) CallFailed("directory sync", dir, err);
        }
        if (dirSync >= 0) ::close(dirSync);
    }
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        g_inFlight.erase(dir + "/" + tmp);
        if (ok) {
            Pending& pending = g_pending[dir];
            if (!dirSynced && !lazyRename) pending.renamed = true;
            if (lazyRename) pending.lazy = true;
            if (sync)
                pending.unsynced.erase(name);
            else
                pending.unsynced.insert(name);
        }
    }
    if (ok && sync && !dirSynced && !deferDirectory) return static_cast<LONG>(QmxErrorFromErrno(err));
    return ok ? ERROR_SUCCESS : static_cast<LONG>(QmxErrorFromErrno(err));
}

// Descriptors of appended values, kept open between appends: a log takes a
// record per IML entry, and opening its file cost more than the write. One
// whose file was replaced or removed since (no link left) is opened again;
// a flush closes them all, so a file changed from outside is opened anew at
// the latest in the next cycle.
struct AppendFd {
    int fd;
    dev_t dev;  // the file it was opened on
    ino_t ino;
};
std::mutex g_appendMutex;
std::map<std::string, AppendFd> g_appendFds;  // directory + "/" + value file name

void CloseAppendFds() {
    std::lock_guard<std::mutex> lock(g_appendMutex);
    for (const auto& entry : g_appendFds) {
        // Only a descriptor that still names its file is closed: one closed
        // behind the store's back may be another file's now.
        struct stat st;
        if (::fstat(entry.second.fd, &st) == 0 && st.st_dev == entry.second.dev && st.st_ino == entry.second.ino)
            ::close(entry.second.fd);
    }
    g_appendFds.clear();
}

struct CallFailure {
    const char* call = nullptr;
    std::string path;
    int error = 0;
};

// Appends to the value file, creating it when absent; a failed call is left
// in `failure`, to be told outside the lock.
LONG AppendLocked(const std::string& dir, int dirfd, const std::string& name, const std::string& data,
                  CallFailure& failure) {
    std::lock_guard<std::mutex> lock(g_appendMutex);
    const std::string key = dir + "/" + name;
    bool created = false;
    int fd = -1;
    auto open = g_appendFds.find(key);
    if (open != g_appendFds.end()) {
        struct stat st;
        const bool same = ::fstat(open->second.fd, &st) == 0 && st.st_dev == open->second.dev &&
                          st.st_ino == open->second.ino;
        if (same && st.st_nlink > 0) {
            fd = open->second.fd;
        } else {
            if (same) ::close(open->second.fd);
            g_appendFds.erase(open);
        }
    }
    if (fd < 0) {
        const std::string path = (dirfd == AT_FDCWD ? dir + "/" : std::string()) + name;
        created = true;
        fd = ::openat(dirfd, path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            std::string why;
            fd = QmxOpenRegularFile(dirfd, path.c_str(), O_WRONLY | O_APPEND, 0, &why);
            if (fd < 0 && (errno == ELOOP || errno == ENXIO)) return Refuse(key, why);
        }
        if (fd < 0) {
            failure = CallFailure{"open", key, errno};
            return static_cast<LONG>(QmxErrorFromErrno(errno));
        }
        struct stat st;
        if (::fstat(fd, &st) == 0) g_appendFds[key] = AppendFd{fd, st.st_dev, st.st_ino};
    }
    if (created) Record(QmxRegFsOp::Create, dir, name);
    size_t written = 0;
    const bool ok = QmxWriteAll(fd, data.data(), data.size(), &written);
    const int err = errno;
    if (!ok) failure = CallFailure{"write", key, err};
    if (!ok || g_appendFds.count(key) == 0) {
        ::close(fd);
        g_appendFds.erase(key);
    }
    if (written > 0) Record(QmxRegFsOp::Append, dir, name, std::string(), data.substr(0, written));
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        Pending& pending = g_pending[dir];
        pending.unsynced.insert(name);
        pending.renamed = pending.renamed || created;
    }
    return ok ? ERROR_SUCCESS : static_cast<LONG>(QmxErrorFromErrno(err));
}

LONG AppendToFile(const std::string& dir, int dirfd, const std::string& name, const std::string& data) {
    CallFailure failure;
    const LONG rc = AppendLocked(dir, dirfd, name, data, failure);
    if (failure.call) CallFailed(failure.call, failure.path, failure.error);
    return rc;
}

// Replaces the value file (see the top of this file). `dirfd` is the key's
// directory (names relative to it) or AT_FDCWD (names below `dir`).
// `wrote` is false when the value already held the content.
LONG ReplaceFile(const std::string& dir, int dirfd, const std::string& name, const std::string& content,
                 bool& wrote, bool sync, bool syncDirectory = false, bool lazyRename = false) {
    const std::string prefix = dirfd == AT_FDCWD ? dir + "/" : std::string();
    struct stat st;
    wrote = false;
    if (HoldsContent(dirfd, prefix + name, content, st, dir + "/" + name)) return ERROR_SUCCESS;
    wrote = true;
    const mode_t mode = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0644;
    return ReplaceByNewFile(dir, dirfd, prefix, name, content, mode, sync, syncDirectory, lazyRename);
}

// fsync of each value written unsynced below `dir` since the last flush,
// then of the directory itself when renames happened in it. `failed`
// receives the names to try again at the next flush.
LONG FlushDirectory(const std::string& dir, const Pending& pending, Pending& failed) {
    int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        if (errno == ENOENT) return ERROR_SUCCESS;
        CallFailed("open", dir, errno);
        return static_cast<LONG>(QmxErrorFromErrno(errno));
    }
    Fd guard(dirfd);
    LONG rc = ERROR_SUCCESS;
    for (const std::string& name : pending.unsynced) {
        int fd = QmxOpenRegularFile(dirfd, name.c_str(), O_RDONLY, 0);
        if (fd < 0) {
            if (errno != ENOENT) {
                CallFailed("open", dir + "/" + name, errno);
                if (rc == ERROR_SUCCESS) rc = static_cast<LONG>(QmxErrorFromErrno(errno));
                failed.unsynced.insert(name);
            }
            continue;  // removed since: nothing to keep
        }
        if (Sync(fd) == 0) {
            Record(QmxRegFsOp::SyncFile, dir, name);
        } else {
            CallFailed("fsync", dir + "/" + name, errno);
            if (rc == ERROR_SUCCESS) rc = static_cast<LONG>(QmxErrorFromErrno(errno));
            failed.unsynced.insert(name);
        }
        ::close(fd);
    }
    // An append that did not create its file changed no directory entry: the
    // file's fsync covers its length too. A pending lazy rename is synced
    // along.
    if (pending.renamed || pending.lazy) {
        if (Sync(dirfd, true) == 0) {
            Record(QmxRegFsOp::SyncDir, dir, std::string());
        } else {
            CallFailed("directory sync", dir, errno);
            if (rc == ERROR_SUCCESS) rc = static_cast<LONG>(QmxErrorFromErrno(errno));
            failed.renamed = true;
        }
    }
    return rc;
}

}  // namespace

HKEY HKEY_LOCAL_MACHINE = &g_localMachine;

void QmxRegDeferDirectorySync(bool defer) { g_deferDirectorySync.store(defer); }

void QmxRegFailNext(QmxRegOp op, unsigned count, LONG error) {
    Fault& fault = g_faults[static_cast<int>(op)];
    fault.error.store(error);
    fault.count.store(count);
}

void QmxRegClearFaults() {
    for (Fault& fault : g_faults) fault.count.store(0);
}

void QmxRegForgetProcessState() {
    CloseAppendFds();
    g_deferDirectorySync.store(false);
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending.clear();
    g_checkedDirs.clear();
}

void QmxRegSetRecorder(std::function<void(const QmxRegFsOp&)> recorder) {
    std::lock_guard<std::mutex> lock(g_recorderMutex);
    g_recorder = std::move(recorder);
}

LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, HKEY* phkResult) {
    if (!phkResult) return Fail(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    if (!IsLiveKey(hKey)) return Fail(ERROR_INVALID_HANDLE);
    LONG injected;
    if (TakeFault(QmxRegOp::Open, injected)) return Fail(injected);
    std::string dir;
    if (!SubKeyDirectory(KeyDirectory(hKey), lpSubKey ? lpSubKey : "", dir)) return Fail(ERROR_INVALID_PARAMETER);
    int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        const int err = errno;
        // A key opened for writing is a write that failed before it began.
        if (samDesired == KEY_ALL_ACCESS_QMX) {
            CallFailed("open", dir, err);
            WriteDone(false);
        }
        return Fail(err == ENOTDIR ? ERROR_FILE_NOT_FOUND : static_cast<LONG>(QmxErrorFromErrno(err)));
    }
    RemoveLeftovers(dir);
    QmxRegKey* key = new QmxRegKey{dir, false, dirfd};
    {
        std::lock_guard<std::mutex> lock(g_keysMutex);
        g_liveKeys.insert(key);
    }
    *phkResult = key;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
    if (hKey == &g_localMachine) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(g_keysMutex);
        if (!hKey || g_liveKeys.erase(hKey) == 0) return Fail(ERROR_INVALID_HANDLE);
    }
    if (hKey->dirfd >= 0) ::close(hKey->dirfd);
    delete hKey;
    return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, DWORD* /*lpReserved*/, DWORD* lpType, BYTE* lpData,
                     DWORD* lpcbData) {
    if (!IsLiveKey(hKey)) return Fail(ERROR_INVALID_HANDLE);
    if (!lpValueName || !*lpValueName || (lpData && !lpcbData)) return Fail(ERROR_INVALID_PARAMETER);
    LONG injected;
    if (TakeFault(QmxRegOp::Query, injected)) return Fail(injected);
    // The store keeps no type: the caller's preset type says how to read.
    DWORD type = lpType ? *lpType : REG_SZ;
    ValueFile file;
    const std::string name = ValueName(lpValueName);
    LONG rc = file.open(ValueDirFd(hKey), ValueRelPath(hKey, name), KeyDirectory(hKey) + "/" + name);
    if (rc != ERROR_SUCCESS) return Fail(rc);

    if (type == REG_DWORD) {
        DWORD value = 0;
        rc = ReadNumber(file, value);
        if (rc != ERROR_SUCCESS) return Fail(rc);
        if (lpcbData) {
            DWORD offered = *lpcbData;
            *lpcbData = sizeof(DWORD);
            if (lpData && offered < sizeof(DWORD)) return Fail(ERROR_MORE_DATA);
        }
        if (lpData) std::memcpy(lpData, &value, sizeof(value));
        return ERROR_SUCCESS;
    }

    if (file.length >= UINT32_MAX) return Fail(ERROR_INVALID_DATA);
    DWORD needed = static_cast<DWORD>(file.length) + 1;  // with terminator
    if (lpcbData) {
        DWORD offered = *lpcbData;
        *lpcbData = needed;
        if (lpData && offered < needed) return Fail(ERROR_MORE_DATA);
    }
    if (lpData) {
        if (!file.read(reinterpret_cast<char*>(lpData), needed - 1)) return Fail(ERROR_READ_FAULT);
        lpData[needed - 1] = '\0';
    }
    return ERROR_SUCCESS;
}

namespace {

LONG SetValue(HKEY hKey, LPCSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData, bool sync,
              bool syncDirectory = false, bool lazyRename = false) {
    if (!IsLiveKey(hKey)) return Fail(ERROR_INVALID_HANDLE);
    if (!lpValueName || !*lpValueName || (!lpData && cbData > 0)) return Fail(ERROR_INVALID_PARAMETER);
    LONG injected;
    if (TakeFault(QmxRegOp::Set, injected)) return Fail(injected);
    std::string content;
    if (dwType == REG_DWORD) {
        if (cbData < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
        DWORD value;
        std::memcpy(&value, lpData, sizeof(value));
        content = std::to_string(value);
    } else {
        content.assign(reinterpret_cast<const char*>(lpData), cbData);
        if ((dwType == REG_SZ || dwType == REG_EXPAND_SZ) && !content.empty() && content.back() == '\0')
            content.pop_back();  // the terminator is not stored
    }
    bool wrote = false;
    LONG rc = ReplaceFile(KeyDirectory(hKey), ValueDirFd(hKey), ValueName(lpValueName), content, wrote, sync,
                          syncDirectory, lazyRename);
    if (wrote || rc != ERROR_SUCCESS) WriteDone(rc == ERROR_SUCCESS);
    return rc == ERROR_SUCCESS ? ERROR_SUCCESS : Fail(rc);
}

}  // namespace

LONG RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    return SetValue(hKey, lpValueName, dwType, lpData, cbData, true);
}

LONG QmxRegSetValueUnsynced(HKEY hKey, LPCSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    return SetValue(hKey, lpValueName, dwType, lpData, cbData, false);
}

LONG QmxRegSetValueDurable(HKEY hKey, LPCSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    return SetValue(hKey, lpValueName, dwType, lpData, cbData, true, true);
}

LONG QmxRegSetValueLazy(HKEY hKey, LPCSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    return SetValue(hKey, lpValueName, dwType, lpData, cbData, true, false, true);
}

LONG QmxRegAppendValue(HKEY hKey, LPCSTR lpValueName, const BYTE* lpData, DWORD cbData) {
    if (!IsLiveKey(hKey)) return Fail(ERROR_INVALID_HANDLE);
    if (!lpValueName || !*lpValueName || (!lpData && cbData > 0)) return Fail(ERROR_INVALID_PARAMETER);
    LONG injected;
    if (TakeFault(QmxRegOp::Set, injected)) return Fail(injected);
    const std::string data(reinterpret_cast<const char*>(lpData), cbData);
    LONG rc = AppendToFile(KeyDirectory(hKey), ValueDirFd(hKey), ValueName(lpValueName), data);
    WriteDone(rc == ERROR_SUCCESS);
    return rc == ERROR_SUCCESS ? ERROR_SUCCESS : Fail(rc);
}

LONG RegFlushKey(HKEY hKey) {
    if (!IsLiveKey(hKey)) return Fail(ERROR_INVALID_HANDLE);
    CloseAppendFds();
    std::map<std::string, Pending> due;
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        if (hKey->root) {
            due.swap(g_pending);
        } else {
            auto it = g_pending.find(hKey->dir);
            if (it != g_pending.end()) {
                due[it->first] = std::move(it->second);
                g_pending.erase(it);
            }
        }
    }
    LONG rc = ERROR_SUCCESS;
    bool synced = false;
    for (const auto& entry : due) {
        // Only a lazy rename: no flush waits for it, none is recorded, and it
        // stays pending for the next flush with more to do.
        if (entry.second.lazy && entry.second.unsynced.empty() && !entry.second.renamed) {
            std::lock_guard<std::mutex> lock(g_pendingMutex);
            g_pending[entry.first].lazy = true;
            continue;
        }
        Pending failed;
        synced = true;
        LONG one = FlushDirectory(entry.first, entry.second, failed);
        if (one == ERROR_SUCCESS) {
            Record(QmxRegFsOp::Flushed, entry.first, std::string());
            continue;
        }
        if (rc == ERROR_SUCCESS) rc = one;
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        Pending& again = g_pending[entry.first];
        again.unsynced.insert(failed.unsynced.begin(), failed.unsynced.end());
        again.renamed = again.renamed || failed.renamed;
    }
    TellFlush(hKey->root, synced, rc == ERROR_SUCCESS);
    return rc == ERROR_SUCCESS ? ERROR_SUCCESS : Fail(rc);
}

void QmxRegSetObserver(std::function<void(const QmxRegEvent&)> observer) {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    g_observer = std::move(observer);
}

LONG QmxRegProbeWrite() {
    const std::string dir = QmxRootPath(kStoreRoot);
    // A temporary file's name: one a crash leaves is removed like any other.
    const std::string name = ".tmp.V_PROBE." + std::to_string(::getpid()) + "." + std::to_string(g_tmpCounter++);
    const std::string path = dir + "/" + name;
    RemoveLeftovers(dir);  // a probe a crash left behind, as below a key
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        g_inFlight.insert(path);
    }
    int err = 0;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        err = errno;
        CallFailed("create", path, err);
    } else {
        const char byte = '\n';
        if (!QmxWriteAll(fd, &byte, 1)) {
            err = errno;
            CallFailed("write", path, err);
        } else if (Sync(fd) != 0) {
            err = errno;
            CallFailed("fsync", path, err);
        }
        ::close(fd);
        ::unlink(path.c_str());
    }
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        g_inFlight.erase(path);
    }
    WriteDone(err == 0);
    return err == 0 ? ERROR_SUCCESS : Fail(static_cast<LONG>(QmxErrorFromErrno(err)));
}

int getreg(const char* path, int type, int size, void* buf) {
    if (!path || !buf || size <= 0) return -1;
    ValueFile file;
    const std::string rooted = QmxRootPath(path);
    if (file.open(AT_FDCWD, rooted, rooted) != ERROR_SUCCESS) return -1;
    if (type == static_cast<int>(REG_DWORD)) {
        if (size < static_cast<int>(sizeof(DWORD))) return -1;
        DWORD value = 0;
        if (ReadNumber(file, value) != ERROR_SUCCESS) return -1;
        std::memcpy(buf, &value, sizeof(value));
        return static_cast<int>(sizeof(DWORD));
    }
    if (type != static_cast<int>(REG_SZ) && type != static_cast<int>(REG_EXPAND_SZ)) return -1;
    // At most `size` bytes; terminated when room is left.
    size_t count = static_cast<size_t>(file.length < static_cast<uint64_t>(size) ? file.length : size);
    char* out = static_cast<char*>(buf);
    if (!file.read(out, count)) return -1;
    if (count < static_cast<size_t>(size)) out[count] = '\0';
    return static_cast<int>(count);
}
