// Root path, errors, libraries, files, environment expansion and time of the
// platform stand-in.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/testing.h"

namespace {

// Maps Win32-style calls onto POSIX and C library ones. A failing library or file call turns its
// outcome into a Win32 code, through QmxErrorFromErrno where errno tells the cause, and stores it
// per thread for GetLastError; success leaves the old code in place, so it means something only
// after a failure. The Qmx file helpers report through errno instead. Two pieces of process-wide
// state, a pending write fault and a sleep hook, let tests steer QmxWriteAll and Sleep, each
// behind its own mutex.
thread_local DWORD t_lastError = 0;

struct WriteFault {
    std::atomic<bool> armed{false};  // spares the lock while nothing is injected
    std::mutex mutex;
    // Counts QmxWriteAll calls still to be hit, not bytes or single write() calls.
    unsigned count = 0;
    size_t keep = 0;
    int error = ENOSPC;
};
WriteFault g_writeFault;

// The pending injected write fault, if any: how many bytes may be stored.
bool TakeWriteFault(size_t& keep, int& error) {
    if (!g_writeFault.armed.load()) return false;
    std::lock_guard<std::mutex> lock(g_writeFault.mutex);
    // Looked at again under the lock: another thread may have used up the last fault after the
    // check of armed.
    if (g_writeFault.count == 0) return false;
    if (--g_writeFault.count == 0) g_writeFault.armed.store(false);
    keep = g_writeFault.keep;
    error = g_writeFault.error;
    return true;
}

const char* FileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

std::mutex g_sleepHookMutex;
std::function<void(DWORD)> g_sleepHook;

// Serves twice: as the reference name, matched in any case, and as the environment variable's
// name, which getenv matches exactly.
const char* const kQmxDirName = "QmxDir";
const char* const kQmxDirDefault = "/opt/veq/halvorn";

bool EqualsNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    // toupper is undefined for negative values, so each char passes through unsigned char first.
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Value of one %NAME% reference; false leaves the reference as it is.
bool LookUpReference(const std::string& name, std::string& value) {
    if (EqualsNoCase(name, kQmxDirName)) {
        const char* dir = std::getenv(kQmxDirName);
        // A directory from the environment is used as it stands; only the default is placed below
        // the root. An empty variable counts as unset here.
        value = (dir && *dir) ? std::string(dir) : QmxRootPath(kQmxDirDefault);
        return true;
    }
    // Unlike QmxDir, a variable that is set but empty counts as found, so its reference expands to
    // nothing.
    const char* env = std::getenv(name.c_str());
    if (!env) return false;
    value = env;
    return true;
}

}  // namespace

std::string QmxRootPath(const std::string& path) {
    // Read at every call: tests switch roots between cases.
    const char* root = std::getenv("QMXSMSRV_ROOT");
    if (!root || !*root) return path;
    std::string rooted(root);
    while (rooted.size() > 1 && rooted.back() == '/') rooted.pop_back();
    // Slashes at the end are trimmed down to a single one at most, so "/" and "///" both end here
    // and mean no relocation. Otherwise "/tmp/r/" with "opt/x" gives "/tmp/r/opt/x".
    if (rooted == "/") return path;
    if (!path.empty() && path[0] != '/') rooted += '/';
    return rooted + path;
}

std::string QmxShellQuote(const std::string& text) {
    // Nothing is special inside single quotes except the quote itself, so each one closes the
    // text, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. Empty text gives '',
    // still one argument.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// Several errno values share one code, so the result can't be turned back into an errno. Callers
// must pass errno before another call changes it.
DWORD QmxErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case ELOOP:  // a symbolic link where a plain file must be
        case ENXIO:  // a FIFO, device or socket where a plain file must be
        case EROFS:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EINVAL:
        case ENAMETOOLONG: return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT:
        case EIO: return ERROR_WRITE_FAULT;
        default: return static_cast<DWORD>(ERROR_INVALID_DATA);
    }
}

int QmxOpenRegularFile(int dirfd, const char* path, int flags, unsigned mode, std::string* why) {
    if (!path) {
        errno = EINVAL;
        if (why) *why = std::strerror(EINVAL);
        return -1;
    }
    // O_NONBLOCK: opening a FIFO for writing would wait for a reader forever,
    // and for reading until a writer comes; a regular file ignores it.
    int fd = ::openat(dirfd, path, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) {
        // Saved because the lookups below may overwrite errno, which the caller needs as openat
        // left it.
        const int err = errno;
        if (why) {
            struct stat st;
            // ELOOP can also come from too many links in the leading directories, so the path is
            // looked up again before a link is blamed. This only picks the wording; the errno
            // returned stays the same.
            if (err == ELOOP && ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                *why = "a symbolic link";
            else if (err == ENXIO && ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
                *why = FileKind(st.st_mode);
            else
                *why = std::strerror(err);
        }
        errno = err;
        return -1;
    }
    // Checks the opened descriptor, not the path, so the answer holds for the very file that is
    // returned even if the name is replaced meanwhile. A FIFO opened for reading succeeds above
    // and is caught here.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        if (why) *why = std::strerror(err);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (why) *why = FileKind(st.st_mode);
        errno = ENXIO;
        return -1;
    }
    // O_NONBLOCK stays: a regular file's reads and writes ignore it.
    return fd;
}

bool QmxWriteAll(int fd, const void* data, size_t size, size_t* written) {
    const char* bytes = static_cast<const char*>(data);
    size_t keep = 0;
    int injected = 0;
    // Taken once per call, before the loop, so a call uses up one fault even when its data fits
    // within keep and it succeeds.
    const bool fault = TakeWriteFault(keep, injected);
    size_t ignored = 0;
    // Progress is counted straight in the caller's variable, so it is right on every return,
    // failures included.
    size_t& done = written ? *written : ignored;
    done = 0;
    while (done < size) {
        size_t chunk = size - done;
        if (fault) {
            if (done >= keep) {
                errno = injected;
                return false;
            }
            // Cuts the write at the injected limit: with size 100 and keep 10, the first pass
            // stores up to 10 bytes, and once 10 are stored the call fails with the injected errno
            // and written is 10.
            if (chunk > keep - done) chunk = keep - done;
        }
        ssize_t n = ::write(fd, bytes + done, chunk);
        // Interrupted before anything was stored, so the same chunk is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // Nothing stored although room was asked for: the device is full.
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void QmxWriteFailNext(unsigned count, size_t keep, int error) {
    // All fields change under one lock, so a writer never sees a count from one setting with the
    // limit of another. A count of 0 disarms.
    std::lock_guard<std::mutex> lock(g_writeFault.mutex);
    g_writeFault.count = count;
    g_writeFault.keep = keep;
    g_writeFault.error = error;
    g_writeFault.armed.store(count > 0);
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

LPSTR lstrcpy(LPSTR lpString1, LPCSTR lpString2) {
    // A null argument copies nothing. Otherwise the destination must have room for the text and
    // its terminator, as no size is passed.
    if (!lpString1 || !lpString2) return nullptr;
    return std::strcpy(lpString1, lpString2);
}

int lstrlen(LPCSTR lpString) { return lpString ? static_cast<int>(std::strlen(lpString)) : 0; }

HMODULE LoadLibrary(LPCSTR lpLibFileName) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded later.
    void* module = ::dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
    if (!module) SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (!hModule || !lpProcName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(hModule, lpProcName);
    if (!symbol) SetLastError(ERROR_PROC_NOT_FOUND);
    return symbol;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (!hLibModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Drops one reference; the library stays loaded while other LoadLibrary calls on it are not
    // yet balanced.
    if (::dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFile(LPCSTR lpFileName) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::unlink(lpFileName) != 0) {
        SetLastError(QmxErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileEx(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    if (!lpExistingFileName || !lpNewFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int rc;
    if (dwFlags & MOVEFILE_REPLACE_EXISTING) {
        // Replaces an existing target in one step, so other processes see either the old file or
        // the new one. Nothing is copied: a move to another file system fails.
        rc = ::rename(lpExistingFileName, lpNewFileName);
    } else {
        // The kernel tests for an existing target and renames in one step.
        rc = ::renameat2(AT_FDCWD, lpExistingFileName, AT_FDCWD, lpNewFileName, RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File system without RENAME_NOREPLACE: check, then rename.
            if (::access(lpNewFileName, F_OK) == 0) {
                // rc is still nonzero from renameat2, so this errno is what gets reported, as
                // ERROR_ALREADY_EXISTS.
                errno = EEXIST;
            } else {
                rc = ::rename(lpExistingFileName, lpNewFileName);
            }
        }
    }
    if (rc != 0) {
        SetLastError(QmxErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

DWORD ExpandEnvironmentStrings(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
    if (!lpSrc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Built in full first, so the size needed is known before lpDst is touched. Inserted values
    // are not searched again for references.
    std::string out;
    const char* p = lpSrc;
    while (*p) {
        const char* open = std::strchr(p, '%');
        if (!open) {
            out += p;
            break;
        }
        out.append(p, open);
        const char* close = std::strchr(open + 1, '%');
        if (!close) {
            // A lone % has no partner: it and the rest are kept as they are.
            out += open;
            break;
        }
        std::string name(open + 1, close);
        std::string value;
        if (!name.empty() && LookUpReference(name, value)) {
            out += value;
            p = close + 1;
        } else if (name.empty()) {
            out += "%%";
            p = close + 1;
        } else {
            // Unknown reference: keep "%NAME" and let the closing % start the
            // next search, as a Win32 expansion does.
            out.append(open, close);
            // With FOO unset, "%FOO%QmxDir%" keeps "%FOO", and the second % then opens "%QmxDir%",
            // which is expanded.
            p = close;
        }
    }
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    // The size includes the terminator. A null or too small buffer is left untouched, so a caller
    // can ask for the size first and must compare the result with nSize.
    if (!lpDst || nSize < needed) return needed;
    std::memcpy(lpDst, out.c_str(), needed);
    return needed;
}

void QmxSetSleepHook(std::function<void(DWORD)> hook) {
    std::lock_guard<std::mutex> lock(g_sleepHookMutex);
    // An empty function brings real sleeping back.
    g_sleepHook = std::move(hook);
}

void Sleep(DWORD dwMilliseconds) {
    {
        std::function<void(DWORD)> hook;
        {
            std::lock_guard<std::mutex> lock(g_sleepHookMutex);
            // Copied so that the hook runs without the lock: it may then call Sleep or
            // QmxSetSleepHook itself without deadlock, and replacing it meanwhile doesn't destroy
            // the one running.
            hook = g_sleepHook;
        }
        if (hook) {
            hook(dwMilliseconds);
            return;
        }
    }
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(dwMilliseconds / 1000);
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    remaining.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // On a signal nanosleep stores the time left, so the next round sleeps only the rest.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void GetLocalTime(SYSTEMTIME* lpSystemTime) {
    if (!lpSystemTime) return;
    // One clock reading supplies both seconds and milliseconds, so they can't straddle a second's
    // change.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    // struct tm counts years from 1900 and months from 0: 126 and 11 become 2026 and 12. Weekdays
    // start at Sunday = 0 in both forms.
    lpSystemTime->wYear = static_cast<WORD>(local.tm_year + 1900);
    lpSystemTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
    lpSystemTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    lpSystemTime->wDay = static_cast<WORD>(local.tm_mday);
    lpSystemTime->wHour = static_cast<WORD>(local.tm_hour);
    lpSystemTime->wMinute = static_cast<WORD>(local.tm_min);
    lpSystemTime->wSecond = static_cast<WORD>(local.tm_sec);
    // Cut, not rounded, so the result stays within 0 to 999.
    lpSystemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000L);
}
