/*
 * Starts the daemon by fork and exec, waits for the launching process, then takes the detached
 * daemon's pid from a pid file. The root must be prepared before launch(), and waitForPid() must
 * have found a pid before running(), stop() or waitExit() mean anything. Those three share m_pid
 * and the reaped status: waitExit() polls running(), which collects the exit status once and keeps
 * it.
 */
#include "support/DaemonProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

std::string DaemonProcess::binary() { return std::string(QMX_BINARY_DIR) + "/QMXsmsrv"; }

DaemonProcess::DaemonProcess(const Sandbox& sandbox) : m_sandbox(sandbox) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

DaemonProcess::~DaemonProcess() {
    // running() comes first so that SIGKILL is not sent to a pid already reaped, which the system
    // may have given to another process.
    if (m_pid > 0 && running()) {
        ::kill(m_pid, SIGKILL);
        waitExit(2000);
    }
}

void DaemonProcess::PrepareRoot(const Sandbox& sandbox, bool withAlertLibrary) {
    MakeDirs(sandbox.path("/var/run"));
    MakeDirs(sandbox.path("/run"));
    sandbox.writeFile("/run/VAVuverazud.pid", std::to_string(::getpid()));
    if (withAlertLibrary) {
        std::string library = ReadWholeFile(std::string(QMX_BINARY_DIR) + "/sorrel/libsorrel.so");
        WriteWholeFile(sandbox.qmxDir() + "/lib/libsorrel.so", library, 0755);
    }
    WriteWholeFile(sandbox.qmxDir() + "/data/qmxsmsrv.conf", "[0x00130120]\n[0x00070002]\n");
}

void DaemonProcess::MakeSystemd(const Sandbox& sandbox) {
    sandbox.writeFile("/usr/bin/systemctl", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/systemctl.calls\"\n", 0755);
    sandbox.writeFile("/usr/lib/systemd/system/QMXsmsrv.service", "[Service]\nType=forking\n");
}

int DaemonProcess::launch() {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::execl(binary().c_str(), "QMXsmsrv", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // In systemd mode the launcher's child (the daemon) stays in our tree.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t DaemonProcess::waitForPid(int timeoutMs) {
    auto readPid = [&]() -> pid_t {
        for (const char* file : {"/run/QMXsmsrv.pid", "/var/run/QMXsmsrv.pid"}) {
            std::string text = m_sandbox.readFile(file);
            if (!text.empty()) return static_cast<pid_t>(std::atoi(text.c_str()));
        }
        return 0;
    };
    WaitUntil([&] { return (m_pid = readPid()) > 0; }, timeoutMs);
    return m_pid;
}

bool DaemonProcess::running() {
    if (m_pid <= 0 || m_reaped) return false;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        // Death by signal is reported as a shell does: SIGKILL, 9, gives 137.
        m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_reaped = true;
        return false;
    }
    // Reached while the daemon runs or when it is not our child; signal 0 only tests that the pid
    // exists.
    return ::kill(m_pid, 0) == 0;
}

int DaemonProcess::waitExit(int timeoutMs) {
    if (!WaitUntil([&] { return !running(); }, timeoutMs)) return -1;
    // A daemon that vanished without being reaped here has no known status and counts as 0.
    return m_reaped ? m_exitStatus : 0;
}

int DaemonProcess::stop(int timeoutMs) {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    return waitExit(timeoutMs);
}
