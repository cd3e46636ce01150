// Runs the built qmxsmctl as a child process in a sandbox root and captures
// its exit status, standard output and standard error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/Sandbox.h"
#include "support/Text.h"

struct ToolResult {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
    bool has(const std::string& text) const {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

// The tool with `args`, standard input from `input`, the environment of the
// test process (QMXSMSRV_ROOT set by the sandbox).
// `uid` other than 0: the tool runs as that user (files it writes to stay root's).
ToolResult RunTool(const std::vector<std::string>& args, const std::string& input = "", uid_t uid = 0);

// A sandbox root for the tool: the installation's keys and directories, no
// QmxDir in the environment, the sample definition file and libsorrel.so
// installed.
class ToolSandbox : public Sandbox {
public:
    ToolSandbox();
    ~ToolSandbox();
    std::string indicationsLog() const { return qmxDir() + "/log/indications.log"; }

private:
    std::string m_previousQmxDir;
    bool m_hadQmxDir = false;
};

// Replaces <QmxDir>/bin/qmxsmsrv.py and drops its compiled copy: Python 2
// checks that copy against the source's time in whole seconds only, so a
// rewrite within the second of the last import would go unseen.
void ReplaceCollector(const Sandbox& sandbox, const std::string& content);

// A live process named QMXsmsrv (sleep started through a link of that name)
// whose pid is written to <root>/run/QMXsmsrv.pid; killed and reaped at the end.
class FakeDaemon {
public:
    explicit FakeDaemon(const Sandbox& sandbox);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;
    int pid() const { return m_pid; }

private:
    int m_pid = -1;
};
