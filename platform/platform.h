// The daemon's only door to the agent platform: a Win32-style API for the
// registry, events, waits, dynamic libraries and files, the trace facility and
// daemon support. Our stand-in implements it over plain files below the
// file-system root (QMXSMSRV_ROOT, see QmxRootPath).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t LONG;
typedef int BOOL;
typedef void* HANDLE;
typedef void* HMODULE;
typedef void* FARPROC;
typedef DWORD REGSAM;
typedef const char* LPCSTR;
typedef char* LPSTR;

struct QmxRegKey;
typedef QmxRegKey* HKEY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Registry value types.
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_DWORD = 4;

// Registry access masks the daemon passes.
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_ALL_ACCESS_QMX = 0x2001F;

// Result codes (Win32 numbering).
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_WRITE_FAULT = 29;
constexpr LONG ERROR_READ_FAULT = 30;
constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_PROC_NOT_FOUND = 127;
constexpr LONG ERROR_ALREADY_EXISTS = 183;

// Win32 code for a C library errno (used for SetLastError after a failed
// system call).
DWORD QmxErrorFromErrno(int err);

// Opens `path` (relative to `dirfd`, or AT_FDCWD) as a plain file: a symbolic
// link as last component is refused (ELOOP), a FIFO never blocks the open,
// and anything that is not a regular file is refused after opening (ENXIO).
// `flags` are the open flags (O_CLOEXEC, O_NOFOLLOW and O_NOCTTY are added);
// O_NONBLOCK stays set, which a regular file's reads and writes ignore. On
// failure -1 with errno set,
// and `why` (when given) receives the reason in words.
int QmxOpenRegularFile(int dirfd, const char* path, int flags, unsigned mode, std::string* why = nullptr);
// Writes all of `size` bytes; false with errno set (ENOSPC for a write that
// stored nothing) when the system stores less. `written` (when given)
// receives the bytes stored, also on failure.
bool QmxWriteAll(int fd, const void* data, size_t size, size_t* written = nullptr);

// Wait results: 0 = first object signalled (0 + n for the n-th), 1 = timed out
// for WaitForSingleObject, WAIT_FAILED on a bad handle.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT_QMX = 1;
constexpr DWORD WAIT_TIMEOUT_MULTI = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD INFINITE = 0xFFFFFFFF;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 1;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// ---- File-system root ------------------------------------------------------

// Returns the fixed absolute path `path` below QMXSMSRV_ROOT (unset or empty:
// the path itself). Every fixed path of the daemon and its tools goes through
// this helper; paths from settings or the environment do not.
std::string QmxRootPath(const std::string& path);

// Quotes a text for a POSIX shell command line (single quotes).
std::string QmxShellQuote(const std::string& text);

// ---- Registry ---------------------------------------------------------------

extern HKEY HKEY_LOCAL_MACHINE;

LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
LONG RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                     DWORD* lpcbData);
LONG RegSetValueEx(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LONG RegCloseKey(HKEY hKey);
// RegSetValueEx syncs the new content before it replaces the value and the
// key's directory after it: the value holds its new content through a power
// loss once the call returns, and its old or new one before. This one
// leaves the sync to the next RegFlushKey: until then a power loss may leave
// the value empty or torn. Only for values written very often whose readers
// recognise a damaged content (a checksum) and have a synced one to fall
// back on.
LONG QmxRegSetValueUnsynced(HKEY hKey, LPCSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData);
// Appends bytes to a string value's file (created when absent), unsynced like
// QmxRegSetValueUnsynced: bytes already there never change, a crash of the
// process keeps every append made before it, and a power loss before the next
// flush may cut or damage the appended tail. For a log of records that carry
// their own check, far cheaper than a new file per record.
LONG QmxRegAppendValue(HKEY hKey, LPCSTR lpValueName, const BYTE* lpData, DWORD cbData);
// Makes what this process wrote below the key since its last flush durable:
// fsync of each value file written unsynced or appended to, then of the key's
// directory when an unsynced write renamed or created a file there. Writes are atomic without it (a
// crash of the process never loses or tears one); the flush bounds what a
// power loss can take back. For HKEY_LOCAL_MACHINE every key with pending
// writes is flushed.
LONG RegFlushKey(HKEY hKey);
// From now on RegSetValueEx in this process still syncs the new content
// before it renames it over the value, but leaves the directory's sync to
// the next RegFlushKey: for a process that flushes after each batch of
// writes. A power loss takes back at most the writes since the last flush;
// newest first only where renames reach the disk in the order they were
// made (ext4 with its journal, XFS), which a process relying on that order
// between its values needs.
void QmxRegDeferDirectorySync(bool defer);
// RegSetValueEx with the directory synced before it returns, whatever
// QmxRegDeferDirectorySync says: for a value that writes outside the
// directory (appends to a log) will name.
LONG QmxRegSetValueDurable(HKEY hKey, LPCSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData);
// RegSetValueEx (the new content synced before its rename) whose rename no
// flush waits for: it reaches the disk with the next flush that has other
// work in the directory (a rename, an append, an unsynced write); a flush
// with nothing else keeps it pending. Until then a power loss may take the value
// back to its previous content, never leave it empty or torn. For a value
// whose newest content a start may lose without harm.
LONG QmxRegSetValueLazy(HKEY hKey, LPCSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData);

// What the store tells an observer of its writes, in the writing thread and
// outside the store's locks: every system call of a write or flush that
// failed (the call, the value file or key directory, errno), and the end of
// every write, append and flush that went to the disk, with whether all of
// it worked. A write that found the content already there, and the failed
// open of a key for writing, end without a call or with the open's failure.
// Injected Open, Query and Set faults (testing.h) stay silent; injected
// write and fsync faults are told like real ones.
struct QmxRegEvent {
    enum Kind { CallFailed, WriteDone, FlushDone };
    Kind kind;
    const char* call;  // CallFailed: "open", "create", "write", "chmod", "fsync", "close", "rename", "directory sync"
    std::string path;  // CallFailed: absolute value file or key directory
    int error;         // CallFailed: errno
    bool ok;           // WriteDone, FlushDone
    bool root;         // FlushDone of HKEY_LOCAL_MACHINE (every key with pending writes)
    bool synced;       // FlushDone: it had something to make durable
};
// An empty function stops the reports.
void QmxRegSetObserver(std::function<void(const QmxRegEvent&)> observer);
// Whether the store can save now, values untouched: a helper file in the
// store's root directory is created, written, synced and removed (its
// events go to the observer like a write's). ERROR_SUCCESS when it worked.
LONG QmxRegProbeWrite();

// Reads a value straight from its storage file (a fixed path, rooted here).
// type 1: string into buf (at most size bytes, terminated when room is left);
// type 4: 32-bit number, size 4. Returns -1 on failure.
int getreg(const char* path, int type, int size, void* buf);

// ---- Events and waits -------------------------------------------------------

HANDLE CreateEvent(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
// Async-signal-safe: only writes to the event's descriptor.
BOOL SetEvent(HANDLE hEvent);
BOOL CloseHandle(HANDLE hObject);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
// The descriptor behind an event (readable while it is set), for a wait
// that also watches descriptors of its own; -1 for a bad handle. Reading it
// is the caller's business only for an auto-reset event it owns.
int EventDescriptor(HANDLE hEvent);

// ---- Libraries, files, environment, time -------------------------------------

HMODULE LoadLibrary(LPCSTR lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
BOOL DeleteFile(LPCSTR lpFileName);
BOOL MoveFileEx(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
// Expands %NAME% references; %QmxDir% falls back to <root>/opt/veq/halvorn.
// Returns the characters stored including the terminator, or the size needed
// when nSize is too small, 0 on failure.
DWORD ExpandEnvironmentStrings(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize);
void Sleep(DWORD dwMilliseconds);
void GetLocalTime(SYSTEMTIME* lpSystemTime);
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
DWORD GetCurrentProcessId();
LPSTR lstrcpy(LPSTR lpString1, LPCSTR lpString2);
int lstrlen(LPCSTR lpString);

// ---- Trace ------------------------------------------------------------------

// Level 0: entry, exit, details (written only with detail tracing on);
// 1 failures; 2 fatal start-up failures; 3 settings and decisions.
// flags: kTraceToStderr also writes every line to standard error.
constexpr int kTraceToStderr = 1;
void TraceLogInit(const char* path, const char* name, DWORD maxSizeKiB, DWORD generations, int flags);
void TraceLog(int level, const char* source, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Whether level-0 lines are written; read without a lock, so a detail line
// costs nothing when they are off (several come per IML entry).
bool QmxTraceDetailOn();
#define QMX_TRACE(level, ...)                      \
    (((level) == 0 && !QmxTraceDetailOn()) ? (void)0 \
                                           : TraceLog((level), QMX_TRACE_SOURCE, __func__, __LINE__, __VA_ARGS__))
// The trace file stays open between lines; this closes it (each cycle's end),
// so a file renamed from outside is left behind.
void QmxTraceCloseFile();

// ---- Daemon support -----------------------------------------------------------

int IsServiceAlreadyRunning(const char* name);
int IsVAVuverazudReady();
void close_allfd(int lowfd);
// The same, but keep1 and keep2 (-1: none) stay open.
void close_allfd_except(int lowfd, int keep1, int keep2);
void GetSystemDefaultLANGWithSetenv(char* buf);
// SIGTERM path: remembers the request (async-signal-safe flag) and calls the
// executable's exported ServiceStop, which does nothing while the service's
// stop event does not exist yet.
void daemon_sigterm_handler(int signum);
// Nonzero once the SIGTERM path has run: the service honours a stop asked for
// before it could stop.
int IsStopRequested();

extern "C" {
extern int Main_PID;
}
