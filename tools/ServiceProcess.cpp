/*
 * Decides from pid files under /run and /var/run whether the daemon and the agent's core service
 * run. For the daemon, each file's text goes through ParsePid and the pid through IsDaemon; the
 * first pid that passes both ends the search, otherwise the result carries a reason. For the core
 * service the verdict comes from IsVAVuverazudReady, and the pid files are read just to add a pid
 * to the text.
 */
#include "ServiceProcess.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace {

const char* const kProcessName = "QMXsmsrv";

// The daemon writes the decimal pid without a line end; the init script and
// an operator's echo may add one.
bool ParsePid(const std::string& text, long& pid) {
    std::string digits = text;
    if (!digits.empty() && digits.back() == '\n') digits.pop_back();
    // Nine digits fit a 32-bit long, so std::stol cannot throw. The leading-zero test also refuses
    // pid 0.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0') return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    pid = std::stol(digits);
    return pid > 1;
}

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Alive, not a zombie, and named like the daemon: a pid reused by another
// program after the daemon ended does not count.
bool IsDaemon(long pid, std::string& why) {
    // Signal 0 delivers nothing and just tests for existence. EPERM means the process exists but
    // belongs to another user, so it counts as alive.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        why = "no process " + std::to_string(pid);
        return false;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string stat = FirstLine(proc + "/stat");
    // The line looks like "812 (QMXsmsrv) S ...". The name may itself hold blanks or parentheses,
    // so the state letter is taken two characters after the last ')'.
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') {
        why = "process " + std::to_string(pid) + " has ended";
        return false;
    }
    std::string comm = FirstLine(proc + "/comm");
    if (comm != kProcessName) {
        why = "process " + std::to_string(pid) + " is " + (comm.empty() ? "not readable" : "'" + comm + "'") +
              ", not " + kProcessName;
        return false;
    }
    return true;
}

}  // namespace

ServiceProcess FindServiceProcess() {
    ServiceProcess result;
    for (const char* fixed : {"/run/QMXsmsrv.pid", "/var/run/QMXsmsrv.pid"}) {
        const std::string path = QmxRootPath(fixed);
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::ostringstream content;
        content << in.rdbuf();
        if (result.pidFile.empty()) result.pidFile = path;
        long pid = 0;
        if (!ParsePid(content.str().substr(0, 32), pid)) {
            if (result.note.empty()) result.note = path + " holds no pid";
            continue;
        }
        std::string why;
        if (IsDaemon(pid, why)) {
            result.running = true;
            result.pid = pid;
            result.pidFile = path;
            result.note.clear();
            return result;
        }
        // The first readable pid that fails IsDaemon sets pid and note, replacing an earlier
        // "holds no pid". A second failing pid changes nothing.
        if (result.pid == 0) {
            result.pid = pid;
            result.note = path + " names " + std::to_string(pid) + ": " + why;
        }
    }
    if (result.pidFile.empty()) result.note = "no pid file";
    return result;
}

CoreService FindCoreService() {
    CoreService core;
    const std::string run = QmxRootPath("/run/VAVuverazud.pid");
    const std::string varRun = QmxRootPath("/var/run/VAVuverazud.pid");
    core.active = IsVAVuverazudReady() != 0;
    if (!core.active) {
        core.text = "not active (no live process named in " + run + " or " + varRun +
                    "): the daemon refuses to start";
        return core;
    }
    core.text = "active";
    for (const std::string& path : {run, varRun}) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        long pid = 0;
        // A bare existence test, without the name check of IsDaemon. If neither file passes, the
        // text stays "active".
        if (in && ParsePid(content.str().substr(0, 32), pid) &&
            (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
            core.text += " (pid " + std::to_string(pid) + ", " + path + ")";
            break;
        }
    }
    return core;
}
