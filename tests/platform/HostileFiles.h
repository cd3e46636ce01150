// Files an intruder or a mistake may put where the daemon expects a plain
// file, and a time bound for calls that would block on them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace hostile {

inline volatile sig_atomic_t g_alarmFired = 0;

// Runs `body` with SIGALRM armed: a call that blocks (an open of a FIFO that
// waits for its peer) is interrupted instead of hanging the test, and so is
// every later one, a second apart. False when the alarm had to fire.
inline bool FinishesWithin(unsigned seconds, const std::function<void()>& body) {
    struct sigaction action {}, previous {};
    action.sa_handler = [](int) {
        g_alarmFired = 1;
        alarm(1);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
    sigaction(SIGALRM, &action, &previous);
    g_alarmFired = 0;
    alarm(seconds);
    body();
    alarm(0);
    sigaction(SIGALRM, &previous, nullptr);
    return g_alarmFired == 0;
}

enum class Kind { FifoAlone, FifoWithReader, SymlinkOut, DanglingSymlink };

inline const char* Name(Kind kind) {
    switch (kind) {
        case Kind::FifoAlone: return "FIFO without reader";
        case Kind::FifoWithReader: return "FIFO with a reader";
        case Kind::SymlinkOut: return "link to a file outside";
        case Kind::DanglingSymlink: return "dangling link";
    }
    return "?";
}

// The reason the daemon's trace line gives for the kind.
inline const char* Reason(Kind kind) {
    return kind == Kind::FifoAlone || kind == Kind::FifoWithReader ? "a FIFO" : "a symbolic link";
}

constexpr Kind kAll[] = {Kind::FifoAlone, Kind::FifoWithReader, Kind::SymlinkOut, Kind::DanglingSymlink};

// Puts `kind` at `path`. `outside` is the link target (a file holding
// "outside\n" is created for SymlinkOut). For FifoWithReader the returned
// descriptor holds the FIFO open for reading (close it), else -1.
inline int Plant(Kind kind, const std::string& path, const std::string& outside) {
    ::unlink(path.c_str());
    switch (kind) {
        case Kind::FifoAlone:
        case Kind::FifoWithReader:
            if (::mkfifo(path.c_str(), 0600) != 0) return -1;
            return kind == Kind::FifoWithReader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        case Kind::SymlinkOut: {
            int fd = ::open(outside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ssize_t ignored = ::write(fd, "outside\n", 8);
                (void)ignored;
                ::close(fd);
            }
            if (::symlink(outside.c_str(), path.c_str()) != 0) return -1;
            return -1;
        }
        case Kind::DanglingSymlink:
            ::unlink(outside.c_str());
            if (::symlink(outside.c_str(), path.c_str()) != 0) return -1;
            return -1;
    }
    return -1;
}

// True when the planted object is still what was planted and nothing went
// through it: the outside file unchanged or still absent, the FIFO empty.
inline bool Untouched(Kind kind, const std::string& path, const std::string& outside, int readerFd) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    switch (kind) {
        case Kind::FifoAlone: return S_ISFIFO(st.st_mode);
        case Kind::FifoWithReader: {
            char c;
            return S_ISFIFO(st.st_mode) && ::read(readerFd, &c, 1) <= 0;
        }
        case Kind::SymlinkOut: {
            char buf[64] = {};
            int fd = ::open(outside.c_str(), O_RDONLY);
            if (fd < 0) return false;
            ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
            ::close(fd);
            return S_ISLNK(st.st_mode) && n == 8 && std::string(buf) == "outside\n";
        }
        case Kind::DanglingSymlink: return S_ISLNK(st.st_mode) && ::access(outside.c_str(), F_OK) != 0;
    }
    return false;
}

}  // namespace hostile
