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
// Writing a value replaces its file as a whole; a file that a reader may
// hold open is never written again, so a reader keeps reading one complete
// content, and a crash of the writer leaves the old or the new file. A write
// that would not change the content is skipped. The first write of a value
// after a flush (see below) creates ".tmp.V_<NAME>.<pid>.<n>", writes it and
// renames it over the value. Later writes of the value before the next flush
// recycle the swap file ".swap.V_<NAME>", which holds an earlier content: it
// is rewritten only under a write lease (which the system grants only while
// no other descriptor of the file exists, and which stalls any open until it
// is released), then exchanged with the value (renameat2 RENAME_EXCHANGE).
// When the lease is refused or the file system lacks leases or the exchange,
// the write creates a new file as above.
//
// Durability: writes are not synced one by one; RegFlushKey syncs the values
// the process wrote since its last flush and then the key directory. A value
// written once since the last flush holds its old or new content after a
// power loss where the file system commits a rename over a file after the
// new file's data (ext4 by default, auto_da_alloc; btrfs). A value rewritten
// in place may be damaged by a power loss, so before its first rewrite in
// place since the last flush, its current file is kept under a second name
// ".flushed.<boot id>.V_<NAME>" (a hard link: no copy). The flush removes the
// kept files. The first process that opens the key in a later run of the
// system (another boot id) renames every kept file back over its value: the
// value returns to its content as of the first write after the last flush.
// A kept file of the current run stays (its writer was killed; the values in
// the page cache are intact) until a flush.
//
// Helper files (names starting with ".", never taken for values):
//   .swap.V_<NAME>               the swap file of a value written twice or
//                                more between flushes; an earlier content
//   .flushed.<boot id>.V_<NAME>  a content kept until the next flush
//   .tmp.V_<NAME>.<pid>.<n>      a write in progress; left behind only when
//                                the writer dies between creating and
//                                renaming it
// A symbolic link, FIFO or other non-regular file planted as a swap file is
// traced and removed; one planted as a kept file is removed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
Fault g_faults[3];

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

// True when the value file `name` (relative to `dirfd`) holds exactly
// `content`. `st` receives the file's status; st_mode stays 0 when there is
// no regular file.
bool HoldsContent(int dirfd, const std::string& name, const std::string& content, struct stat& st) {
    st.st_mode = 0;
    int fd = QmxOpenRegularFile(dirfd, name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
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

// Values written since the last flush: key directory -> value name -> whether
// an earlier content of the value is kept for a power loss (see the top).
std::mutex g_pendingMutex;
std::map<std::string, std::map<std::string, bool>> g_pending;
// Key directories checked for kept contents of an earlier system run.
std::set<std::string> g_checkedDirs;
// Swap files found to be something else than a regular file: traced once.
std::set<std::string> g_badSwaps;
std::atomic<unsigned long> g_tmpCounter{0};

const char* const kKeptPrefix = ".flushed.";

// Identity of this run of the system: contents kept under another one were
// kept before a power loss or restart.
const std::string& BootId() {
    static const std::string id = [] {
        char buf[64] = {};
        int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof(buf) - 1) : -1;
        if (fd >= 0) ::close(fd);
        std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("unknown");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        for (char& c : text)
            if (c == '/' || c == '.') c = '-';
        return text;
    }();
    return id;
}

std::string KeptName(const std::string& name) { return kKeptPrefix + BootId() + "." + name; }

void NoteWritten(const std::string& dir, const std::string& name) {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending[dir].emplace(name, false);
}

// 0: not written since the last flush; 1: written; 2: written and its
// earlier content kept.
int WrittenSinceFlush(const std::string& dir, const std::string& name) {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    auto it = g_pending.find(dir);
    if (it == g_pending.end()) return 0;
    auto value = it->second.find(name);
    if (value == it->second.end()) return 0;
    return value->second ? 2 : 1;
}

void NoteKept(const std::string& dir, const std::string& name) {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending[dir][name] = true;
}

// Puts back the contents kept before the system last went down without a
// flush: the values rewritten in place since may be damaged. Once per key
// directory and process.
void RestoreKeptContents(const std::string& dir) {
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
    const std::string prefix = kKeptPrefix;
    const std::string current = prefix + BootId() + ".";
    std::vector<std::string> earlier;
    while (struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && name.compare(0, current.size(), current) != 0)
            earlier.push_back(name);
    }
    const int dirfd = ::dirfd(listing);
    for (const std::string& kept : earlier) {
        const size_t dot = kept.find('.', prefix.size());
        const std::string value = dot == std::string::npos ? std::string() : kept.substr(dot + 1);
        struct stat st;
        if (value.compare(0, 2, "V_") != 0 || ::fstatat(dirfd, kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            ::unlinkat(dirfd, kept.c_str(), 0);
            continue;
        }
        if (::renameat(dirfd, kept.c_str(), dirfd, value.c_str()) == 0)
            QMX_TRACE(3,
                      "registry value %s/%s restored to its content of the last flush: the system went down "
                      "before the next one",
                      dir.c_str(), value.c_str());
    }
    if (!earlier.empty()) ::fsync(dirfd);
    ::closedir(listing);
}

// Replacement through a new file renamed over the value.
LONG ReplaceByNewFile(int dirfd, const std::string& prefix, const std::string& name, const std::string& content,
                      mode_t mode) {
    // O_EXCL: a name planted in advance (a FIFO, a link) is never opened.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = prefix + ".tmp." + name + "." + std::to_string(::getpid()) + "." + std::to_string(g_tmpCounter++);
        fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return static_cast<LONG>(QmxErrorFromErrno(errno));
    bool ok = QmxWriteAll(fd, content.data(), content.size()) && ::fchmod(fd, mode) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::renameat(dirfd, tmp.c_str(), dirfd, (prefix + name).c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return static_cast<LONG>(QmxErrorFromErrno(err));
    }
    return ERROR_SUCCESS;
}

// Replacement by rewriting the swap file ".swap.V_NAME" and exchanging it with
// the value, which recycles the inode instead of creating and freeing one
// per write (each costs tens of microseconds on ext4). The swap file holds an
// earlier content of the value, so a reader may still hold it open: a write
// lease, granted only while no other descriptor of the file exists and
// stalling any open until it is released, proves that no reader can see it
// change. False when the swap file cannot be used this time (held open,
// another writer, no leases, no exchange): the caller writes a new file.
bool ReplaceBySwap(const std::string& dir, int dirfd, const std::string& prefix, const std::string& name,
                   const std::string& content, mode_t mode, bool kept, LONG& rc) {
    const std::string swap = prefix + ".swap." + name;
    std::string why;
    int fd = QmxOpenRegularFile(dirfd, swap.c_str(), O_WRONLY | O_CREAT, mode, &why);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO) {
            bool first;
            {
                std::lock_guard<std::mutex> lock(g_pendingMutex);
                first = g_badSwaps.insert(dir + "/" + swap).second;
            }
            if (first)
                QMX_TRACE(1, "registry swap file %s/.swap.%s refused: %s", dir.c_str(), name.c_str(), why.c_str());
            // The name belongs to the store: a planted file there goes.
            ::unlinkat(dirfd, swap.c_str(), 0);
        }
        return false;
    }
    Fd guard(fd);
    // A lease break notifies the holder by a signal: one that is ignored by
    // default, and no owner at all once the lease is held.
    if (::fcntl(fd, F_SETSIG, SIGWINCH) != 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
    ::fcntl(fd, F_SETOWN, 0);
    // Another writer may have exchanged this file into place before we held
    // the lease: then the swap name no longer names it.
    struct stat swapStat, pathStat;
    if (::fstat(fd, &swapStat) != 0 || swapStat.st_nlink != 1 ||
        ::fstatat(dirfd, swap.c_str(), &pathStat, AT_SYMLINK_NOFOLLOW) != 0 || pathStat.st_ino != swapStat.st_ino ||
        pathStat.st_dev != swapStat.st_dev)
        return false;
    // Before the first rewrite in place since the last flush, the value's
    // current file is kept under a second name (it was written as a new file,
    // so it holds its old or new content after a power loss).
    if (!kept) {
        if (::linkat(dirfd, (prefix + name).c_str(), dirfd, (prefix + KeptName(name)).c_str(), 0) != 0 &&
            errno != EEXIST)  // one kept since an earlier process of this system run crashed
            return false;
        NoteKept(dir, name);
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            rc = static_cast<LONG>(QmxErrorFromErrno(n < 0 ? errno : ENOSPC));
            return true;
        }
        done += static_cast<size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 ||
        ((swapStat.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)) {
        rc = static_cast<LONG>(QmxErrorFromErrno(errno));
        return true;
    }
    // The kept file must not come back as the swap file: rename this time.
    if (!kept ? ::renameat(dirfd, swap.c_str(), dirfd, (prefix + name).c_str()) != 0
              : ::renameat2(dirfd, swap.c_str(), dirfd, (prefix + name).c_str(), RENAME_EXCHANGE) != 0)
        return false;
    rc = ERROR_SUCCESS;
    return true;
}

// Replaces the value file: readers and a crash of the process see the old or
// the new content, never a mix, and a descriptor a reader holds never changes
// its content. The first write of a value after a flush goes to a new file,
// so that after a power loss it holds its old or new content (see the top of
// this file); later writes before the next flush recycle the swap file.
// `dirfd` is the key's directory (names relative to it) or AT_FDCWD (names
// below `dir`).
LONG ReplaceFile(const std::string& dir, int dirfd, const std::string& name, const std::string& content) {
    const std::string prefix = dirfd == AT_FDCWD ? dir + "/" : std::string();
    struct stat st;
    if (HoldsContent(dirfd, prefix + name, content, st)) return ERROR_SUCCESS;
    const mode_t mode = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0644;
    LONG rc = ERROR_SUCCESS;
    const int written = WrittenSinceFlush(dir, name);
    if (!(written && ReplaceBySwap(dir, dirfd, prefix, name, content, mode, written == 2, rc)))
        rc = ReplaceByNewFile(dirfd, prefix, name, content, mode);
    if (rc == ERROR_SUCCESS) NoteWritten(dir, name);
    return rc;
}

// fsync of each value written below `dir` since the last flush, then of the
// directory itself (the renames live in it); then the kept contents go, and
// their removal is synced too, so that a restart never brings them back.
LONG FlushDirectory(const std::string& dir, const std::map<std::string, bool>& names) {
    LONG rc = ERROR_SUCCESS;
    int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return errno == ENOENT ? ERROR_SUCCESS : static_cast<LONG>(QmxErrorFromErrno(errno));
    Fd guard(dirfd);
    for (const auto& entry : names) {
        const std::string& name = entry.first;
        int fd = QmxOpenRegularFile(dirfd, name.c_str(), O_RDONLY, 0);
        if (fd < 0) {
            if (errno != ENOENT && rc == ERROR_SUCCESS) rc = static_cast<LONG>(QmxErrorFromErrno(errno));
            continue;  // removed since: nothing to keep
        }
        if (::fsync(fd) != 0 && rc == ERROR_SUCCESS) rc = static_cast<LONG>(QmxErrorFromErrno(errno));
        ::close(fd);
    }
    if (::fsync(dirfd) != 0 && rc == ERROR_SUCCESS) rc = static_cast<LONG>(QmxErrorFromErrno(errno));
    if (rc != ERROR_SUCCESS) return rc;
    bool removed = false;
    for (const auto& entry : names)
        if (entry.second) removed = ::unlinkat(dirfd, KeptName(entry.first).c_str(), 0) == 0 || removed;
    if (removed && ::fsync(dirfd) != 0) rc = static_cast<LONG>(QmxErrorFromErrno(errno));
    return rc;
}

}  // namespace

HKEY HKEY_LOCAL_MACHINE = &g_localMachine;

void QmxRegFailNext(QmxRegOp op, unsigned count, LONG error) {
    Fault& fault = g_faults[static_cast<int>(op)];
    fault.error.store(error);
    fault.count.store(count);
}

void QmxRegClearFaults() {
    for (Fault& fault : g_faults) fault.count.store(0);
}

void QmxRegForgetProcessState() {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    g_pending.clear();
    g_checkedDirs.clear();
    g_badSwaps.clear();
}

LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM /*samDesired*/, HKEY* phkResult) {
    if (!phkResult) return Fail(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    if (!IsLiveKey(hKey)) return Fail(ERROR_INVALID_HANDLE);
    LONG injected;
    if (TakeFault(QmxRegOp::Open, injected)) return Fail(injected);
    std::string dir;
    if (!SubKeyDirectory(KeyDirectory(hKey), lpSubKey ? lpSubKey : "", dir)) return Fail(ERROR_INVALID_PARAMETER);
    int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return Fail(errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : static_cast<LONG>(QmxErrorFromErrno(errno)));
    RestoreKeptContents(dir);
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

LONG RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData, DWORD cbData) {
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
    LONG rc = ReplaceFile(KeyDirectory(hKey), ValueDirFd(hKey), ValueName(lpValueName), content);
    return rc == ERROR_SUCCESS ? ERROR_SUCCESS : Fail(rc);
}

LONG RegFlushKey(HKEY hKey) {
    if (!IsLiveKey(hKey)) return Fail(ERROR_INVALID_HANDLE);
    std::map<std::string, std::map<std::string, bool>> due;
    {
        std::lock_guard<std::mutex> lock(g_pendingMutex);
        if (hKey->root) {
            due.swap(g_pending);
        } else {
            auto it = g_pending.find(hKey->dir);
            if (it == g_pending.end()) return ERROR_SUCCESS;
            due[it->first].swap(it->second);
            g_pending.erase(it);
        }
    }
    LONG rc = ERROR_SUCCESS;
    for (const auto& entry : due) {
        LONG one = FlushDirectory(entry.first, entry.second);
        if (one != ERROR_SUCCESS && rc == ERROR_SUCCESS) rc = one;
    }
    return rc == ERROR_SUCCESS ? ERROR_SUCCESS : Fail(rc);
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
