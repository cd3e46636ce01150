// Whether the daemon runs: its pid file names a live process called QMXsmsrv.
#pragma once

#include <string>

struct ServiceProcess {
    bool running = false;
    long pid = 0;         // the pid found in a pid file, 0 when none was usable
    std::string pidFile;  // the pid file that was used, or the one looked at first
    std::string note;     // why it does not count as running
};

// Looks at <root>/run/QMXsmsrv.pid, then <root>/var/run/QMXsmsrv.pid.
ServiceProcess FindServiceProcess();

// The agent's core service, tested as the daemon's start tests it: a live
// process named in <root>/run/VAVuverazud.pid or <root>/var/run/VAVuverazud.pid.
struct CoreService {
    bool active = false;
    std::string text;  // "active (pid 812, /run/VAVuverazud.pid)" or why not
};
CoreService FindCoreService();
