// Runs the built daemon the way an init system does, inside a Sandbox, and
// follows the detached process through the pid file. The test process
// becomes a child subreaper so the detached daemon's exit status is ours.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/Sandbox.h"

class DaemonProcess {
public:
    explicit DaemonProcess(const Sandbox& sandbox);
    ~DaemonProcess();  // kills a daemon still running

    // Lays out what a start needs: the core-service pid file (pointing at the
    // test process), libsorrel.so, the definition file, /var/run and /run.
    static void PrepareRoot(const Sandbox& sandbox, bool withAlertLibrary = true);
    // Makes the root look like a systemd host (systemctl + unit file).
    static void MakeSystemd(const Sandbox& sandbox);

    // Starts the daemon binary; returns the launching process's exit status
    // (waits for it), or -1 when it could not be started.
    int launch();
    // The detached daemon's pid from the pid file, 0 when there is none
    // within `timeoutMs`.
    pid_t waitForPid(int timeoutMs = 5000);
    bool running();
    // Sends SIGTERM and waits up to `timeoutMs` for the daemon to end.
    // Returns its exit status, or -1 on time-out.
    int stop(int timeoutMs = 5000);
    // Waits for the daemon to end by itself; exit status or -1 on time-out.
    int waitExit(int timeoutMs);

    pid_t pid() const { return m_pid; }
    static std::string binary();

private:
    const Sandbox& m_sandbox;
    pid_t m_pid = 0;
    int m_exitStatus = -1;
    bool m_reaped = false;
};

// Polls `predicate` every 20 ms until it holds or `timeoutMs` passes.
template <typename Predicate>
bool WaitUntil(Predicate predicate, int timeoutMs);

#include "support/DaemonProcess.inl"
