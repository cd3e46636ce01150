/* Fault injection for whole-process tests, loaded with LD_PRELOAD: calls of
 * open, write, fsync, fdatasync, rename and mkdir (and their at/64 forms) on
 * paths that match a pattern fail with an errno, as a failing disk makes
 * them. Driven by the environment:
 *
 *   QMX_FAULT_CALLS    comma list of open,write,fsync,fdatasync,rename,mkdir
 *   QMX_FAULT_PATH     fnmatch pattern of the path (for write and the syncs:
 *                      the descriptor's path); default "*"
 *   QMX_FAULT_ERRNO    EIO, ENOSPC or EDQUOT (default EIO)
 *   QMX_FAULT_AT       the first matching call that fails, 1-based (default 1)
 *   QMX_FAULT_COUNT    how many matching calls fail from there (default 1;
 *                      0: every one)
 *   QMX_FAULT_SECONDS  instead of a count: every matching call fails for
 *                      this long after the first failure
 *   QMX_FAULT_LOG      file that gets one line "<call> <path>" per failure
 *
 * The matching calls of all listed kinds share one count. Without
 * QMX_FAULT_CALLS the shim passes everything through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { kOpen = 1, kWrite = 2, kFsync = 4, kFdatasync = 8, kRename = 16, kMkdir = 32 };

static int s_ready;
static int s_calls;
static const char* s_pattern = "*";
static int s_errno = EIO;
static long s_at = 1;
static long s_count = 1;
static double s_seconds;
static const char* s_log;
static long s_matched;   /* matching calls so far */
static long long s_started; /* time of the first failure (ns), for a window in time */

static long long Now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void Setup(void) {
    if (__atomic_load_n(&s_ready, __ATOMIC_ACQUIRE)) return;
    const char* calls = getenv("QMX_FAULT_CALLS");
    int mask = 0;
    if (calls) {
        if (strstr(calls, "open")) mask |= kOpen;
        if (strstr(calls, "write")) mask |= kWrite;
        if (strstr(calls, "fsync")) mask |= kFsync;
        if (strstr(calls, "fdatasync")) mask |= kFdatasync;
        if (strstr(calls, "rename")) mask |= kRename;
        if (strstr(calls, "mkdir")) mask |= kMkdir;
    }
    const char* value;
    if ((value = getenv("QMX_FAULT_PATH")) && *value) s_pattern = value;
    if ((value = getenv("QMX_FAULT_ERRNO"))) {
        if (strcmp(value, "ENOSPC") == 0) s_errno = ENOSPC;
        if (strcmp(value, "EDQUOT") == 0) s_errno = EDQUOT;
    }
    if ((value = getenv("QMX_FAULT_AT"))) s_at = atol(value);
    if ((value = getenv("QMX_FAULT_COUNT"))) s_count = atol(value);
    if ((value = getenv("QMX_FAULT_SECONDS"))) s_seconds = atof(value);
    s_log = getenv("QMX_FAULT_LOG");
    s_calls = mask;
    __atomic_store_n(&s_ready, 1, __ATOMIC_RELEASE);
}

/* A line in the log, written past this shim. */
static void Note(const char* call, const char* path) {
    if (!s_log) return;
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, s_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[4200];
    const int n = snprintf(line, sizeof line, "%s %s\n", call, path);
    if (n > 0) syscall(SYS_write, fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
    syscall(SYS_close, fd);
}

static int Fails(int kind, const char* call, const char* path) {
    Setup();
    if (!(s_calls & kind) || !path || fnmatch(s_pattern, path, 0) != 0) return 0;
    const long n = __atomic_add_fetch(&s_matched, 1, __ATOMIC_SEQ_CST);
    if (n < s_at) return 0;
    int fail;
    if (s_seconds > 0) {
        long long expected = 0;
        const long long now = Now();
        __atomic_compare_exchange_n(&s_started, &expected, now, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        fail = (double)(now - __atomic_load_n(&s_started, __ATOMIC_SEQ_CST)) <= s_seconds * 1e9;
    } else {
        fail = s_count == 0 || n < s_at + s_count;
    }
    if (fail) Note(call, path);
    return fail;
}

/* The descriptor's path, for the calls that take one. */
static const char* FdPath(int fd, char* buffer, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buffer, size - 1);
    if (n <= 0) return NULL;
    buffer[n] = '\0';
    return buffer;
}

static int FdFails(int kind, const char* call, int fd) {
    Setup();
    if (!(s_calls & kind)) return 0;
    char path[4096];
    return Fails(kind, call, FdPath(fd, path, sizeof path));
}

/* An at-call's path made absolute enough to match: relative names get the
 * directory's path in front. */
static const char* AtPath(int dirfd, const char* name, char* buffer, size_t size) {
    if (!name || name[0] == '/' || dirfd == AT_FDCWD) return name;
    char dir[4096];
    if (!FdPath(dirfd, dir, sizeof dir)) return name;
    snprintf(buffer, size, "%s/%s", dir, name);
    return buffer;
}

static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_mkdirat)(int, const char*, mode_t);

/* The next definition of `name`: libc's, or a sanitizer's interceptor. */
#define REAL(name) \
    if (!real_##name) *(void**)&real_##name = dlsym(RTLD_NEXT, #name)
#define FAIL_WITH(value) do { errno = s_errno; return value; } while (0)

static mode_t ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    REAL(open);
    if (Fails(kOpen, "open", path)) FAIL_WITH(-1);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    REAL(open64);
    if (Fails(kOpen, "open", path)) FAIL_WITH(-1);
    return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    REAL(openat);
    char full[8192];
    if (Fails(kOpen, "open", AtPath(dirfd, path, full, sizeof full))) FAIL_WITH(-1);
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    REAL(openat64);
    char full[8192];
    if (Fails(kOpen, "open", AtPath(dirfd, path, full, sizeof full))) FAIL_WITH(-1);
    return real_openat64(dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
    REAL(write);
    if (FdFails(kWrite, "write", fd)) FAIL_WITH(-1);
    return real_write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    REAL(pwrite);
    if (FdFails(kWrite, "write", fd)) FAIL_WITH(-1);
    return real_pwrite(fd, data, size, offset);
}

int fsync(int fd) {
    REAL(fsync);
    if (FdFails(kFsync, "fsync", fd)) FAIL_WITH(-1);
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    if (FdFails(kFdatasync, "fdatasync", fd)) FAIL_WITH(-1);
    return real_fdatasync(fd);
}

int rename(const char* from, const char* to) {
    REAL(rename);
    if (Fails(kRename, "rename", to)) FAIL_WITH(-1);
    return real_rename(from, to);
}

int renameat(int fromdir, const char* from, int todir, const char* to) {
    REAL(renameat);
    char full[8192];
    if (Fails(kRename, "rename", AtPath(todir, to, full, sizeof full))) FAIL_WITH(-1);
    return real_renameat(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
    REAL(renameat2);
    char full[8192];
    if (Fails(kRename, "rename", AtPath(todir, to, full, sizeof full))) FAIL_WITH(-1);
    return real_renameat2(fromdir, from, todir, to, flags);
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir);
    if (Fails(kMkdir, "mkdir", path)) FAIL_WITH(-1);
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    REAL(mkdirat);
    char full[8192];
    if (Fails(kMkdir, "mkdir", AtPath(dirfd, path, full, sizeof full))) FAIL_WITH(-1);
    return real_mkdirat(dirfd, path, mode);
}
