// qmxsmctl status: whether the service runs, its persisted state and the last
// reports that reached the alert-delivery log.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "IndicationLog.h"
#include "RegistryTable.h"
#include "ServiceProcess.h"
#include "ToolCommand.h"
#include "ToolUtil.h"
#include "common/CollectorStatus.h"
#include "health/CycleStatus.h"
#include "service/qmxsmsrv.h"

namespace {

// Kept apart from the shared statuses 0 to 2, so a caller can tell a stopped daemon from a failed
// command.
constexpr int kExitNotRunning = 3;
constexpr unsigned long kMaxCount = 10000;

void HelpStatus(FILE* out) {
    std::fprintf(out,
                 "Usage: %s status [--count N]\n"
                 "\n"
                 "Shows whether QMXsmsrv runs (its pid file in /run or /var/run names a live\n"
                 "process called QMXsmsrv), whether the agent's core service VAVuverazud is\n"
                 "active as the daemon's start tests it (a live process named in\n"
                 "/run/VAVuverazud.pid or /var/run/VAVuverazud.pid; without it the daemon does\n"
                 "not start), the last monitoring cycle (time, result, the\n"
                 "collector's error text, a failure in progress, the next cycle) from\n"
                 "<QmxDir>/log/QMXsmsrv.status, the last checked IML entry, the checked time,\n"
                 "the service-start flag, the outstanding stall and login-error reports, and\n"
                 "the last reports written to <QmxDir>/log/indications.log.\n"
                 "\n"
                 "Options:\n"
                 "  --count N   number of reports to show (default 5, 0 for none)\n"
                 "\n"
                 "Exit status: 0 running, 3 not running, 1 the state cannot be read (registry\n"
                 "key missing), 2 usage error.\n",
                 kToolName);
}

// The name must be in the registry table: the pointer is dereferenced without a test, and the
// error text is dropped.
const RegValueInfo& Value(const char* name) {
    std::string error;
    const RegValueInfo* info = FindRegValue(name, error);
    return *info;  // names below are all in the table
}

// Words that stand in the place of a value that could not be read. The default branch relies on
// read.detail, which is where key errors end up; callers test for Present before they come here.
std::string Note(const RegRead& read) {
    switch (read.status) {
        case RegRead::Absent:
            return "(absent)";
        case RegRead::Unreadable:
            return "(unreadable: " + read.detail + ")";
        default:
            return "(" + read.detail + ")";
    }
}

// With hex set, 33 prints as 0x21. The longest result, 0x and eight digits, fits the buffer with
// its terminator.
std::string ShowNumber(const RegRead& read, bool hex = false) {
    if (read.status != RegRead::Present) return Note(read);
    if (!hex) return std::to_string(read.number);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(read.number));
    return buf;
}

// Differs from the two-argument ShowText of ToolUtil.h: this one blanks control characters through
// Printable and does not convert the character set.
std::string ShowText(const RegRead& read) {
    if (read.status != RegRead::Present) return Note(read);
    return read.text.empty() ? "(empty)" : Printable(read.text);
}

// A present 1 gives "outstanding (1)" for the stall report. A value that is not present counts as
// the "no" case but keeps its reason, as in "none (absent)".
std::string Flag(const RegRead& read, const char* yes, const char* no) {
    if (read.status == RegRead::Present) return std::string(read.number != 0 ? yes : no) + " (" +
                                                std::to_string(read.number) + ")";
    return std::string(no) + " " + Note(read);
}

// A small regular file's content; a FIFO or a huge file counts as garbled.
std::string ReadSmallTextFile(const std::string& path, bool& exists) {
    exists = false;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The type can then be checked on the
    // descriptor itself.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::string();
    exists = true;
    std::string text;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 65536) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    } else {
        // A file of another type, or one above 64 KiB, is not read at all; this word goes to the
        // parser in place of its content.
        text = "garbled";
    }
    ::close(fd);
    return text;
}

std::string CycleResult(const CycleStatus& status) {
    if (!status.called)
        return "held back (stall or login-error supervision waits before the next try)" +
               (status.error.empty() ? std::string() : "; last error: " + Printable(status.error));
    if (status.result == 200) return "ok";
    if (status.result == kCollectorReadInProgress) {
        const std::string progress = ReadProgressText(status.entriesRead, status.entriesTotal);
        return "first read of the controller's log in progress" + (progress.empty() ? "" : ": " + progress) +
               " (nothing reported until the whole log is known)";
    }
    return "failed, " + (status.error.empty() ? "status " + std::to_string(status.result) : Printable(status.error));
}

// The daemon's own account of its cycles; "unknown" whenever the file is
// missing, garbled or from another run.
void ShowCycles(const ServiceProcess& service) {
    const std::string path = g_strQmxDir + "/log/QMXsmsrv.status";
    bool exists = false;
    std::string text = ReadSmallTextFile(path, exists);
    CycleStatus status;
    if (!exists) {
        std::printf("Last cycle:         unknown (no %s)\n", path.c_str());
        return;
    }
    if (!ParseCycleStatus(text, status)) {
        std::printf("Last cycle:         unknown (%s is unreadable)\n", path.c_str());
        return;
    }
    const bool current = service.running && service.pid == status.pid && status.state != "stopped";
    if (!current)
        std::printf("Earlier run:        pid %ld, started %s, %s\n", status.pid, LocalTimeText(status.started).c_str(),
                    status.state == "stopped" ? "stopped" : "ended without stopping (killed?)");
    const bool retrying = current && status.lastCycle == 0 && status.nextTry != 0;
    if (retrying) {
        std::printf("Last cycle:         none yet (starting: the controller generation check failed, %s)\n",
                    Printable(RetryCauseText(status)).c_str());
    } else if (status.lastCycle == 0) {
        std::printf("Last cycle:         none yet%s\n",
                    current ? " (starting: settings, target events, controller generation)" : "");
    } else {
        std::printf("Last cycle:         %s, %s\n", LocalTimeText(status.lastCycle).c_str(), CycleResult(status).c_str());
    }
    if (status.failing != "none" && status.failingSince != 0)
        std::printf("Failing since:      %s (%s, %lu failed cycle%s)\n", LocalTimeText(status.failingSince).c_str(),
                    Printable(status.failing).c_str(), status.failedCycles, status.failedCycles == 1 ? "" : "s");
    if (!status.stoppedBy.empty()) std::printf("Ended by:           %s\n", Printable(status.stoppedBy).c_str());
    if (!status.stream.empty())
        std::printf("Event stream:       %s, %lu event%s, %lu reconnect%s, %lu fallback%s, last event %s\n",
                    status.stream == "up"     ? "up (an event wakes a cycle; the log stays the truth)"
                    : status.stream == "down" ? "down (the poll alone until the retry)"
                                              : "none (the poll alone)",
                    status.streamEvents, status.streamEvents == 1 ? "" : "s", status.streamReconnects,
                    status.streamReconnects == 1 ? "" : "s", status.streamFallbacks,
                    status.streamFallbacks == 1 ? "" : "s",
                    status.lastEvent ? LocalTimeText(status.lastEvent).c_str() : "none");
    if (retrying) std::printf("Next try:           %s\n", NextTryText(status).c_str());
    if (current && !status.storeError.empty())
        std::printf("Registry store:     cannot save since %s: %s\n", LocalTimeText(status.storeFailingSince).c_str(),
                    Printable(status.storeError).c_str());
    if (current && !status.metricsError.empty())
        std::printf("Metrics file:       not written: %s\n", Printable(status.metricsError).c_str());
    if (current && status.lastCycle != 0 && status.interval != 0)
        std::printf("Next cycle:         about %s (every %lu s)\n",
                    LocalTimeText(status.lastCycle + static_cast<time_t>(status.interval)).c_str(), status.interval);
}

// Checks all options before any output, then prints from the process down to the log. The exit
// status follows the daemon's process, except that a missing or failing registry key ends the
// command with 1, even when the daemon is not running. Trouble with the status file or the report
// log is printed but does not change the status.
int RunStatus(int argc, char** argv) {
    unsigned long count = 5;
    for (int i = 1; i < argc; ++i) {
        if (IsHelpOption(argv[i])) {
            HelpStatus(stdout);
            return kExitOk;
        }
        std::string arg = argv[i];
        std::string value;
        // Takes both "--count 20" and "--count=20"; when the option is repeated, the last one
        // wins. The bare form further down is reached just when no argument follows.
        if (arg == "--count" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.compare(0, 8, "--count=") == 0) {
            value = arg.substr(8);
        } else if (arg == "--count") {
            return ToolUsageError("status", "--count needs a number");
        } else {
            return ToolUsageError("status", "unexpected argument '" + arg + "'");
        }
        if (!ParseCount(value, kMaxCount, count))
            return ToolUsageError("status", "--count takes a number from 0 to " + std::to_string(kMaxCount) +
                                                ", not '" + value + "'");
    }

    int status = kExitOk;
    ServiceProcess service = FindServiceProcess();
    if (service.running) {
        std::printf("Service:            running (pid %ld, %s)\n", service.pid, service.pidFile.c_str());
    } else {
        std::printf("Service:            not running (%s)\n", service.note.c_str());
        // The command goes on, since the persisted state can be read without a running daemon.
        status = kExitNotRunning;
    }

    std::printf("Core service:       VAVuverazud %s\n", FindCoreService().text.c_str());

    // Comes before ShowCycles and the report section, which build their paths from g_strQmxDir.
    GetQmxDirPath();
    ShowCycles(service);

    RegRead number = ReadRegValue(Value("ReadEventNumber"));
    // This first read also tests the key for all the reads that follow. By now the service and
    // cycle lines are already on standard output; the error goes to standard error.
    if (number.status == RegRead::KeyMissing || number.status == RegRead::KeyError) {
        ToolError(number.detail);
        return kExitFailure;
    }
    RegRead created = ReadRegValue(Value("ReadCreated"));
    RegRead updated = ReadRegValue(Value("ReadUpdated"));
    RegRead eventClass = ReadRegValue(Value("ReadEventClass"));
    RegRead eventCode = ReadRegValue(Value("ReadEventCode"));
    RegRead repaired = ReadRegValue(Value("ReadRepaired"));
    // The entry number decides whether there is a checked entry at all. When it is present, each
    // other field that is not shows its own note in its place.
    if (number.status == RegRead::Present) {
        std::printf("Checked IML entry:  number %s, class %s, code %s, repaired %s\n", ShowNumber(number).c_str(),
                    ShowNumber(eventClass, true).c_str(), ShowNumber(eventCode, true).c_str(),
                    ShowNumber(repaired).c_str());
        std::printf("                    created %s, updated %s\n", ShowText(created).c_str(),
                    ShowText(updated).c_str());
    } else {
        std::printf("Checked IML entry:  none %s: the next start counts as a first start\n", Note(number).c_str());
    }
    RegRead checked = ReadRegValue(Value("CheckedTime"));
    std::printf("Checked time:       %s\n", ShowText(checked).c_str());
    std::printf("Service start flag: %s\n",
                Flag(ReadRegValue(Value("ServiceStart")), "set, a cycle has completed", "not set").c_str());
    std::printf("Stall report:       %s\n",
                Flag(ReadRegValue(Value("StallErrorReport")), "outstanding", "none").c_str());
    std::printf("Login-error report: %s\n",
                Flag(ReadRegValue(Value("LoginErrorReport")), "outstanding", "none").c_str());

    // With a count of 0 the log is not opened.
    if (count > 0) {
        const std::string log = g_strQmxDir + "/log/indications.log";
        std::vector<std::string> lines;
        bool missing = false;
        std::string error;
        if (!TailLines(log, count, lines, missing, error)) {
            std::printf("\nLast reports:       %s\n", missing ? ("none (" + log + " does not exist)").c_str()
                                                               : ("(" + error + ")").c_str());
        } else if (lines.empty()) {
            std::printf("\nLast reports:       none (%s is empty)\n", log.c_str());
        } else {
            std::printf("\nLast reports (%s):\n", log.c_str());
            for (const std::string& line : lines) {
                // One bad line does not end the list: it is cut to 80 bytes, cleared of control
                // characters and shown in its place.
                Indication indication;
                if (ParseIndicationLine(line, indication))
                    std::printf("  %s\n", FormatIndication(indication).c_str());
                else
                    std::printf("  (unreadable line: %s)\n", Printable(line.substr(0, 80)).c_str());
            }
        }
    }
    return status;
}

}  // namespace

const ToolCommand g_commandStatus = {"status", "show whether the service runs, its state and last reports",
                                     RunStatus, HelpStatus};
