// Runs the build's qmxsmctl as an operator would, for process tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

// qmxsmctl with `args` (a shell word list); its output, both streams, and its
// exit status (-1 when it did not exit).
inline std::string RunTool(const std::string& args, int& status) {
    FILE* p = ::popen((std::string(QMX_BINARY_DIR "/tools/qmxsmctl ") + args + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[512];
    size_t n;
    while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int raw = p ? ::pclose(p) : -1;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}
