// The service manager's end of the notification protocol for process tests:
// a datagram socket that NOTIFY_SOCKET names, and what arrived on it, with
// the arrival times.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// The manager's end: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // As the manager's own socket: the daemon sends after giving up root.
        if (m_bound) ::chmod(path.c_str(), 0777);
    }
    ~NotifySocket() {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    bool bound() const { return m_bound; }

    struct Message {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    // Everything received within `ms`.
    std::vector<Message> receive(int ms) {
        std::vector<Message> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) out.push_back({std::chrono::steady_clock::now(), std::string(buffer, static_cast<size_t>(n))});
        }
        return out;
    }
    // Receives until a message contains `part` (all of them, in order).
    bool waitFor(const std::string& part, int ms, std::vector<Message>& seen) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            for (const Message& m : receive(100)) {
                seen.push_back(m);
                if (m.text.find(part) != std::string::npos) return true;
            }
        }
        return false;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
};

// The messages one per line, for failure output.
inline std::string Texts(const std::vector<NotifySocket::Message>& messages) {
    std::string all;
    for (const auto& m : messages) all += "[" + m.text + "]\n";
    return all;
}

// The watchdog pings among `messages`: how many, and the longest gap between
// one and the one before it, the first counted from `since`.
struct WatchdogPings {
    size_t count = 0;
    long longestMs = 0;
};
inline WatchdogPings CountWatchdogPings(const std::vector<NotifySocket::Message>& messages,
                                        std::chrono::steady_clock::time_point since) {
    WatchdogPings pings;
    for (const auto& m : messages) {
        if (m.text != "WATCHDOG=1") continue;
        ++pings.count;
        const long gap = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(m.at - since).count());
        if (gap > pings.longestMs) pings.longestMs = gap;
        since = m.at;
    }
    return pings;
}
