// The daemon's pid file: the pid in decimal, without a line end. The running
// daemon holds an exclusive flock on the file for its whole life; that lock,
// not the content, is what refuses a second instance in both service modes.
// The content is for init scripts and systemd.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class PidFileLock { Locked, Busy, Failed };

// Opens the first of `paths` that can be opened (created 0644 when absent)
// and takes the lock without waiting. A symbolic link or anything but a
// regular file is refused: the daemon runs as root and would otherwise write
// wherever a link points. Locked: fd and path are set. Busy: another process
// holds the lock (path set). Failed: error names the file and the reason.
PidFileLock LockPidFile(const std::vector<std::string>& paths, int& fd, std::string& path, std::string& error);

// Replaces the content with the pid; false with errno set on failure.
bool WritePidDigits(int fd, pid_t pid);
