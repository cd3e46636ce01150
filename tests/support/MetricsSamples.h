// The samples of a Prometheus text file, for tests that read the daemon's.
#pragma once

#include <map>
#include <sstream>
#include <string>

// name{labels} -> value of every sample line (comments and blank lines left out).
inline std::map<std::string, std::string> MetricSamples(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}
