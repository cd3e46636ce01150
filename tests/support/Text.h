// Looking into the texts the tests read back: logs, status files, output.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Occurrences of `part`, overlapping ones too.
inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// All a pipe carries until its writers close it; the descriptor is closed.
inline std::string ReadPipe(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}
