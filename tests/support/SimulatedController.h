// The controller simulator (simulator/bmcsim.py) serving a sandbox root with
// the shipped collector installed, its settings pointing at the simulator, a
// machine UUID from a scripted dmidecode, and the key file and credentials
// written by the operator's tool. For whole-process tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Sandbox;

// Installs the shipped collector as the package does: collector/qmxredfish/
// *.py to <qmxDir>/bin/qmxredfish/ and the module the daemon imports,
// collector/qmxsmsrv.py, to <qmxDir>/bin/ (replacing a collector module that
// tests may have left there).
void InstallShippedCollector(const std::string& qmxDir);

class SimulatedController {
public:
    // Starts the simulator with `seedJson` (a JSON list of LogEntry objects)
    // and `extraArgs`; `error` is set when anything failed (ready() false).
    SimulatedController(const Sandbox& sandbox, const std::string& seedJson,
                        const std::vector<std::string>& extraArgs = {});
    ~SimulatedController();  // stops the simulator
    SimulatedController(const SimulatedController&) = delete;
    SimulatedController& operator=(const SimulatedController&) = delete;

    bool ready() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& url() const { return m_url; }
    const std::string& control() const { return m_control; }
    pid_t pid() const { return m_pid; }

    // Calls a test hook: POST /_sim/<action> with `json`, or with an empty
    // `json` a GET (action "state"). The answer's body; empty with `error`
    // set when the hook failed.
    std::string hook(const std::string& action, const std::string& json = std::string(),
                     std::string* error = nullptr) const;
    // Sessions live on the simulated controller now (-1: unknown).
    long liveSessions() const;

    // The password the simulator accepts (user "monitor"): output and logs
    // must never show it.
    static const char* Password();
    // `count` entries oldest first, one a minute from 2026-01-01, with
    // SEL-style MessageIds over a spread of classes and codes, a few with the
    // OEM class/code instead, every tenth one Critical.
    static std::string GeneratedSeed(size_t count);
    static std::string Tool();  // the built qmxsmctl

private:
    void start(const std::vector<std::string>& extraArgs);

    const Sandbox& m_sandbox;
    pid_t m_pid = 0;
    std::string m_error, m_url, m_ca, m_control;
};
