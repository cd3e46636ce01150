// Runs commands and the build's qmxsmctl as an operator would, for process
// tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

// `command` through the shell; its output, both streams, and its exit status
// (-1 when it did not exit).
inline std::string Shell(const std::string& command, int& status) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[512];
    size_t n;
    while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int raw = p ? ::pclose(p) : -1;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// The standard output of `command` through the shell.
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// qmxsmctl with `args` (a shell word list).
inline std::string RunTool(const std::string& args, int& status) {
    return Shell(std::string(QMX_BINARY_DIR "/tools/qmxsmctl ") + args, status);
}
