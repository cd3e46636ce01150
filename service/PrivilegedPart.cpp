// Why a process and not a thread: capabilities and ids are per thread in
// the kernel, but a thread shares the memory the network code writes. The
// part is forked before the drop and before any other thread exists; it
// leaves only through _exit, so no destructor of the daemon's state runs
// twice.
#include "service/PrivilegedPart.h"

#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "health/ilousercheck.h"
#include "health/ilouserlib.h"
#include "monitor/Monitoring.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "PrivilegedPart"

namespace {

constexpr size_t kTextMax = 255;
// The daemon's end of the socketpair, -1 without a part.
int g_partFd = -1;
std::mutex g_partMutex;

bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void DropAllCapabilities() {
    struct __user_cap_header_struct header;
    struct __user_cap_data_struct data[2];
    std::memset(&header, 0, sizeof header);
    std::memset(data, 0, sizeof data);
    header.version = _LINUX_CAPABILITY_VERSION_3;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // With no_new_privs, root's programs (dmidecode, systemctl) gain none
    // back at exec either.
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (::syscall(SYS_capset, &header, data) != 0)
        QMX_TRACE(1, "The privileged part keeps its capabilities: capset: %s", std::strerror(errno));
}

void AnswerCredentials(int fd) {
    // One byte more than the longest text: ReadUserInfo terminates it.
    char user[kTextMax + 2];
    char password[kTextMax + 2];
    std::memset(user, 0, sizeof user);
    std::memset(password, 0, sizeof password);
    unsigned char reply[2 * (kTextMax + 1) + 1];
    size_t size = 0;
    if (ReadUserInfo(user, sizeof user, password, sizeof password) == 0) {
        const size_t len0 = ::strnlen(user, sizeof user);
        const size_t len1 = ::strnlen(password, sizeof password);
        reply[size++] = '0';
        reply[size++] = static_cast<unsigned char>(len0);
        std::memcpy(reply + size, user, len0);
        size += len0;
        reply[size++] = static_cast<unsigned char>(len1);
        std::memcpy(reply + size, password, len1);
        size += len1;
    } else {
        reply[size++] = '1';
    }
    WriteAll(fd, reply, size);
    QmxSecureZero(user, sizeof user);
    QmxSecureZero(password, sizeof password);
    QmxSecureZero(reply, sizeof reply);
}

[[noreturn]] void ServeRequests(int fd) {
    for (;;) {
        unsigned char request = 0;
        if (!ReadAll(fd, &request, 1)) ::_exit(0);
        if (request == 'C') {
            AnswerCredentials(fd);
        } else if (request == 'R') {
            RunServiceRestartCommand();
            const unsigned char done = 'r';
            WriteAll(fd, &done, 1);
        } else {
            QMX_TRACE(1, "The privileged part ends: unknown request %d.", static_cast<int>(request));
            ::_exit(2);
        }
    }
}

}  // namespace

bool StartPrivilegedPart(bool dropCapabilities, int closeFd1, int closeFd2, std::string& error) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Neither the pid file's lock nor the launching process's wait may
        // outlive the daemon through this process.
        if (closeFd1 >= 0) ::close(closeFd1);
        if (closeFd2 >= 0) ::close(closeFd2);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != parent) ::_exit(0);
        ::prctl(PR_SET_NAME, "QMXsmsrv-priv", 0, 0, 0);
        // No group of the service user (systemd's User= gives them) or any
        // other: root's own files need none.
        if (::setgroups(0, nullptr) != 0)
            QMX_TRACE(1, "The privileged part keeps its groups: setgroups: %s", std::strerror(errno));
        // Its signals stay blocked as the daemon had them at the fork: a stop
        // or reload aimed at the daemon's name is the daemon's; this part
        // ends with it (end of file, or the parent-death signal).
        if (dropCapabilities) DropAllCapabilities();
        ServeRequests(fds[1]);
    }
    ::close(fds[1]);
    g_partFd = fds[0];
    QMX_TRACE(3, "Privileged part started (pid %d).", static_cast<int>(pid));
    return true;
}

int AskCredentials(char* lpUserInfo0, size_t dwSize0, char* lpUserInfo1, size_t dwSize1) {
    if (!lpUserInfo0 || !lpUserInfo1 || dwSize0 == 0 || dwSize1 == 0) return -1;
    std::memset(lpUserInfo0, 0, dwSize0);
    std::memset(lpUserInfo1, 0, dwSize1);
    std::lock_guard<std::mutex> lock(g_partMutex);
    const unsigned char request = 'C';
    unsigned char status = 0;
    if (g_partFd < 0 || !WriteAll(g_partFd, &request, 1) || !ReadAll(g_partFd, &status, 1)) {
        QMX_TRACE(1, "The privileged part does not answer: no credentials.");
        return -1;
    }
    if (status != '0') return -1;
    char* targets[2] = {lpUserInfo0, lpUserInfo1};
    const size_t sizes[2] = {dwSize0, dwSize1};
    unsigned char text[kTextMax];
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        unsigned char len = 0;
        if (!ReadAll(g_partFd, &len, 1) || (len > 0 && !ReadAll(g_partFd, text, len))) {
            QMX_TRACE(1, "The privileged part's answer is cut short: no credentials.");
            ok = false;
            break;
        }
        // A text that does not fit with its terminator is refused, as a
        // read from the files would refuse it.
        if (len >= sizes[i]) {
            ok = false;
            continue;
        }
        std::memcpy(targets[i], text, len);
    }
    QmxSecureZero(text, sizeof text);
    if (!ok) {
        QmxSecureZero(lpUserInfo0, dwSize0);
        QmxSecureZero(lpUserInfo1, dwSize1);
        return -1;
    }
    return 0;
}

void AskRestart() {
    std::lock_guard<std::mutex> lock(g_partMutex);
    const unsigned char request = 'R';
    unsigned char done = 0;
    if (g_partFd < 0 || !WriteAll(g_partFd, &request, 1) || !ReadAll(g_partFd, &done, 1))
        QMX_TRACE(1, "The privileged part does not answer: the restart is not run.");
}
