/*
 * Claims the pid file with flock and writes the pid through the same descriptor. Only a failed
 * open moves on to the next path; the first file that opens decides the result. The lock outlives
 * the launching process because the forked child shares the open file.
 */
#include "service/PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

PidFileLock LockPidFile(const std::vector<std::string>& paths, int& fd, std::string& path, std::string& error) {
    fd = -1;
    error.clear();
    for (const std::string& candidate : paths) {
        // O_NONBLOCK: a FIFO planted under the name must not block the open.
        int opened = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
        if (opened < 0) {
            int err = errno;
            error += (error.empty() ? "" : "; ") + candidate + ": " +
                     (err == ELOOP ? std::string("is a symbolic link") : std::strerror(err));
            continue;
        }
        path = candidate;
        struct stat st;
        if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = candidate + ": not a regular file";
            ::close(opened);
            return PidFileLock::Failed;
        }
        if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(opened);
            // path already names the held file; error may still carry open failures of earlier
            // candidates.
            if (err == EWOULDBLOCK) return PidFileLock::Busy;
            error = candidate + ": cannot lock: " + std::strerror(err);
            return PidFileLock::Failed;
        }
        int flags = ::fcntl(opened, F_GETFL);
        if (flags >= 0) ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
        fd = opened;
        return PidFileLock::Locked;
    }
    // Reached only when no candidate opened; error is empty if paths was.
    return PidFileLock::Failed;
}

bool WritePidDigits(int fd, pid_t pid) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(pid));
    // Without the truncation a shorter pid would keep old digits: 812 written over 40213 would
    // read 81213.
    if (n <= 0 || ::ftruncate(fd, 0) != 0) return false;
    ssize_t written;
    do {
        written = ::pwrite(fd, digits, static_cast<size_t>(n), 0);
    } while (written < 0 && errno == EINTR);
    return written == n;
}
