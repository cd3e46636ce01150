// qmxsmctl cycle: asks the running daemon for a monitoring cycle now
// (SIGUSR1) and, with --wait, shows how that cycle ended from the status file.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "CycleWait.h"
#include "ServiceProcess.h"
#include "ToolCommand.h"
#include "ToolUtil.h"
#include "common/CollectorStatus.h"
#include "health/CycleStatus.h"
#include "service/qmxsmsrv.h"

namespace {

// The help text spells this 3 out as a literal, so the two must change together. It separates
// "nobody to ask" from kExitFailure, where a running daemon could not be signalled or its cycle
// did not succeed.
constexpr int kExitNotRunning = 3;
constexpr unsigned long kMaxWait = 3600;

void HelpCycle(FILE* out) {
    std::fprintf(out,
                 "Usage: %s cycle [--wait SECONDS]\n"
                 "\n"
                 "Asks the running QMXsmsrv for a monitoring cycle now instead of at the end\n"
                 "of its interval (the daemon's SIGUSR1); the interval then starts again. A\n"
                 "cycle already running is finished first; --wait waits for the cycle that\n"
                 "begins after the request, not for that one. Stall and login-error\n"
                 "supervision still apply: a cycle they hold back calls no controller.\n"
                 "\n"
                 "Options:\n"
                 "  --wait SECONDS  wait up to SECONDS (1 to %lu) for the cycle to end and show\n"
                 "                  its result from <QmxDir>/log/QMXsmsrv.status\n"
                 "\n"
                 "Exit status: 0 requested (with --wait: the cycle succeeded, or the first\n"
                 "read of the controller's log goes on), 1 the request failed, the cycle\n"
                 "failed or did not end in time, 2 usage error, 3 the service does not run.\n",
                 kToolName, kMaxWait);
}

// Reads the whole file on each call, so RunCycle can poll with it. False covers both a file that
// cannot be opened and text ParseCycleStatus rejects; the callers then also compare the pid, since
// the file may come from another daemon process.
bool ReadStatus(CycleStatus& status) {
    std::ifstream file(g_strQmxDir + "/log/QMXsmsrv.status");
    if (!file) return false;
    std::stringstream text;
    text << file.rdbuf();
    return ParseCycleStatus(text.str(), status);
}

int RunCycle(int argc, char** argv) {
    unsigned long wait = 0;
    for (int i = 1; i < argc; ++i) {
        if (IsHelpOption(argv[i])) {
            HelpCycle(stdout);
            return kExitOk;
        }
        if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            if (!ParseCount(argv[++i], kMaxWait, wait) || wait == 0)
                return ToolUsageError("cycle", std::string("--wait takes 1 to ") + std::to_string(kMaxWait) +
                                                   " seconds, not '" + argv[i] + "'");
            continue;
        }
        return ToolUsageError("cycle", std::string("unexpected argument '") + argv[i] + "'");
    }

    const ServiceProcess service = FindServiceProcess();
    if (!service.running) {
        ToolError("QMXsmsrv does not run" + (service.note.empty() ? std::string() : " (" + service.note + ")") +
                  "; nothing to ask for a cycle");
        return kExitNotRunning;
    }
    GetQmxDirPath();
    CycleStatus before;
    const bool haveBefore = ReadStatus(before) && before.pid == service.pid;
    // A daemon that records its cycles' starts: only a cycle that began after
    // the request is its answer, never the one running when it came. An older
    // one: the first cycle that ended after it (whole seconds, so a cycle that
    // ended in this second could not be told from the one asked for).
    const bool startsKnown = haveBefore && before.cycleStartMs != 0;
    // At most a second and a bit, by the clock that never steps back.
    const long long waitUntil = ClockMs(CLOCK_MONOTONIC) + 1100;
    if (wait != 0 && haveBefore && !startsKnown)
        while (::time(nullptr) <= before.lastCycle && ClockMs(CLOCK_MONOTONIC) < waitUntil) ::usleep(50000);
    const long long requestMs = ClockMs(CLOCK_REALTIME);
    WallClockWatch watch(requestMs, ClockMs(CLOCK_MONOTONIC));
    if (::kill(static_cast<pid_t>(service.pid), SIGUSR1) != 0) {
        const int err = errno;
        ToolError("cannot signal QMXsmsrv (pid " + std::to_string(service.pid) + "): " + std::strerror(err) +
                  (err == EPERM ? " (needs root)" : ""));
        return kExitFailure;
    }
    std::printf("Cycle requested from QMXsmsrv (pid %ld).\n", service.pid);
    if (wait == 0) return kExitOk;

    const long long deadline = ClockMs(CLOCK_MONOTONIC) + static_cast<long long>(wait) * 1000;
    for (;;) {
        CycleStatus now;
        const bool read = ReadStatus(now) && now.pid == service.pid;
        const long long back = watch.note(ClockMs(CLOCK_REALTIME), ClockMs(CLOCK_MONOTONIC));
        if (read && AnswersRequest(now, before, haveBefore, requestMs, back)) {
            std::string result = "ok";
            if (!now.called)
                result = "held back by stall or login-error supervision";
            else if (now.result == kCollectorReadInProgress)
                result = "first read of the controller's log in progress (no failure)";
            else if (now.result != 200)
                result = "failed, " + Printable(now.error.empty() ? "status " + std::to_string(now.result) : now.error);
            std::printf("Cycle ended %s: %s\n", LocalTimeText(now.lastCycle).c_str(), result.c_str());
            return now.called && (now.result == 200 || now.result == kCollectorReadInProgress) ? kExitOk
                                                                                              : kExitFailure;
        }
        if (ClockMs(CLOCK_MONOTONIC) >= deadline) {
            ToolError("no cycle ended within " + std::to_string(wait) +
                      " s (a collector call may still run; see qmxsmctl status)");
            return kExitFailure;
        }
        ::usleep(100000);
    }
}

}  // namespace

const ToolCommand g_commandCycle = {"cycle", "run a monitoring cycle now (SIGUSR1)", RunCycle, HelpCycle};
