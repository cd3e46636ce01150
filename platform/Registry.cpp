// Registry of the platform stand-in, kept as plain files:
//
//   <root>/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/<KEY>/<SUBKEY>/.../V_<NAME>
//
// A key is a directory whose path is the key path with every component
// upper-cased ("\" separates components), so key names are case-insensitive;
// keys are never created here. A value is the file V_ + the upper-cased value
// name. Content is plain text: a number (type 4) in decimal (readers also take
// 0x-hexadecimal and surrounding blanks; it must fit 32 bits unsigned), a
// string (types 1 and 2) as its bytes without terminator. Readers drop one
// trailing line feed, so `echo 60 > V_MONITORINTERVAL` works. Writes go to a
// temporary file in the key directory and are renamed over the value, so a
// crash never leaves a half-written value; a write that would not change the
// file is skipped.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"

struct QmxRegKey {
    std::string dir;  // absolute directory; empty for the predefined root
    bool root;
    // The key's directory, opened once, so that value operations walk one
    // component instead of the whole store path.
    int dirfd;
};

namespace {

const char* const kStoreRoot = "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE";
// A number file longer than this is not a number; nothing larger is read.
constexpr size_t kMaxNumberText = 64;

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

// An open value file: its length without one trailing line feed.
struct ValueFile {
    // `path` is relative to `dirfd`, or absolute with AT_FDCWD.
    LONG open(int dirfd, const std::string& path) {
        int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return static_cast<LONG>(QmxErrorFromErrno(errno));
        handle.reset(new Fd(fd));
        struct stat st;
        if (::fstat(fd, &st) != 0) return static_cast<LONG>(QmxErrorFromErrno(errno));
        if (S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
        if (!S_ISREG(st.st_mode)) return ERROR_INVALID_DATA;  // no FIFOs or devices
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

// Decimal or 0x-hexadecimal with surrounding blanks, within 32 bits unsigned.
bool ParseNumber(const std::string& text, DWORD& value) {
    size_t i = 0, n = text.size();
    while (i < n && IsBlank(text[i])) ++i;
    unsigned base = 10;
    if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    uint64_t result = 0;
    size_t digits = 0;
    for (; i < n; ++i, ++digits) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        result = result * base + digit;
        if (result > UINT32_MAX) return false;
    }
    if (digits == 0) return false;
    while (i < n && IsBlank(text[i])) ++i;
    if (i != n) return false;
    value = static_cast<DWORD>(result);
    return true;
}

LONG ReadNumber(const ValueFile& file, DWORD& value) {
    if (file.length > kMaxNumberText) return ERROR_INVALID_DATA;
    std::string text(static_cast<size_t>(file.length), '\0');
    if (!file.read(&text[0], text.size())) return ERROR_READ_FAULT;
    return ParseNumber(text, value) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

bool WriteAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True when the file at `path` (relative to `dirfd`) holds exactly `content`.
// `st` receives the file's status; st_mode stays 0 when there is no file.
bool HoldsContent(int dirfd, const std::string& path, const std::string& content, struct stat& st) {
    st.st_mode = 0;
    int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    Fd guard(fd);
    if (::fstat(fd, &st) != 0) {
        st.st_mode = 0;
        return false;
    }
    if (!S_ISREG(st.st_mode)) return false;
    if (static_cast<uint64_t>(st.st_size) != content.size()) return false;
    std::string current(content.size(), '\0');
    if (!content.empty() && !ReadAt(fd, &current[0], current.size(), 0)) return false;
    return current == content;
}

// Replacement through a new temporary file renamed over the value.
LONG ReplaceByNewFile(const std::string& dir, const std::string& path, const std::string& name,
                      const std::string& content, mode_t mode) {
    // The temporary name never starts with "V_", so it is never taken for a value.
    std::string tmpl = dir + "/.tmp." + name + ".XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return static_cast<LONG>(QmxErrorFromErrno(errno));
    bool ok = WriteAll(fd, content) && ::fchmod(fd, mode) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.data(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.data());
        return static_cast<LONG>(QmxErrorFromErrno(err));
    }
    return ERROR_SUCCESS;
}

// Replaces the value file atomically: readers and a crash of the process see
// the old or the new content, never a mix. The new content is written into a
// swap file kept beside the value (".swap.V_NAME", never taken for a value),
// which is then exchanged with the value file, so the swap file holds the
// previous content afterwards. Exchanging instead of renaming a fresh file
// over the value spares the file system an inode to free per write: the
// daemon saves its checked entry after every reported IML entry, and on ext4
// each freed inode costs about half a millisecond. The swap file is locked
// while it is written, so the daemon and the operator's tool never mix their
// writes. File systems without the exchange fall back to a new file renamed
// over the value.
LONG ReplaceFile(const std::string& dir, int dirfd, const std::string& name, const std::string& content) {
    // Relative to the key's directory when it is open, else absolute.
    const std::string path = dirfd == AT_FDCWD ? dir + "/" + name : name;
    struct stat st;
    if (HoldsContent(dirfd, path, content, st)) return ERROR_SUCCESS;
    if (!S_ISREG(st.st_mode)) return ReplaceByNewFile(dir, dir + "/" + name, name, content, 0644);
    const mode_t mode = st.st_mode & 07777;

    const std::string swap = (dirfd == AT_FDCWD ? dir + "/" : std::string()) + ".swap." + name;
    int fd = ::openat(dirfd, swap.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd < 0) return ReplaceByNewFile(dir, dir + "/" + name, name, content, mode);
    Fd guard(fd);
    // Another writer may have exchanged this file into place while we waited
    // for the lock: then the swap name no longer names the file we hold.
    struct stat swapStat, pathStat;
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &swapStat) != 0 || !S_ISREG(swapStat.st_mode) ||
        swapStat.st_nlink != 1 || ::fstatat(dirfd, swap.c_str(), &pathStat, AT_SYMLINK_NOFOLLOW) != 0 ||
        pathStat.st_ino != swapStat.st_ino || pathStat.st_dev != swapStat.st_dev) {
        guard.reset();
        return ReplaceByNewFile(dir, dir + "/" + name, name, content, mode);
    }
    // Rewriting in place and cutting to length keeps the file's block.
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return static_cast<LONG>(QmxErrorFromErrno(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 ||
        ((swapStat.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0))
        return static_cast<LONG>(QmxErrorFromErrno(errno));
    if (::renameat2(dirfd, swap.c_str(), dirfd, path.c_str(), RENAME_EXCHANGE) == 0) return ERROR_SUCCESS;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return static_cast<LONG>(QmxErrorFromErrno(errno));
    guard.reset();
    return ReplaceByNewFile(dir, dir + "/" + name, name, content, mode);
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
    LONG rc = file.open(ValueDirFd(hKey), ValueRelPath(hKey, ValueName(lpValueName)));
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

int getreg(const char* path, int type, int size, void* buf) {
    if (!path || !buf || size <= 0) return -1;
    ValueFile file;
    if (file.open(AT_FDCWD, QmxRootPath(path)) != ERROR_SUCCESS) return -1;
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
