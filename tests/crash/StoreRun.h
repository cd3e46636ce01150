// What the store's crash and disk-failure runs share: the store's files as
// a map, the cycles of a run, and the key a report is counted by.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "common/LogFile.h"
#include "monitor/MonitorFixture.h"

namespace storerun {

// fsync costs nothing on tmpfs, and the runs are many.
inline void UseTmpfs() {
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
}

// An opt-in long form: the variable set to anything but "0".
inline bool LongRun(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value && std::strcmp(value, "0") != 0;
}

struct Cycle {
    std::string time;  // controller time
    std::string list;  // Python expression of the IML list
    int stopAfter;     // stop requested after this many reports of the cycle (0: none)
};

// The controller time of minute `minute` of the runs' hour.
inline std::string MinuteTime(int minute) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-03-01T10:%02d:00Z", minute);
    return text;
}

// Entries [from, to) created and updated at `time`, as a Python list.
inline std::string EntriesAt(int from, int to, const std::string& time) {
    return "[entry(i, '" + time + "', '" + time + "', message=u'Entry %d' % i) for i in range(" +
           std::to_string(from) + ", " + std::to_string(to) + ")]";
}

// Files of the store: absolute path -> content.
using Files = std::map<std::string, std::string>;

// An entry's state as an alert tells it: severity (past reports keep it under
// their fixed IDs) and entry number, "warning#7".
inline std::string ReportKey(const CapturedReport& r) {
    const std::string& text = r.strings[0].empty() ? r.strings[1] : r.strings[0];
    const size_t at = text.find("Description : Entry ");
    static const char* const kSeverity[] = {"?", "ok", "warning", "critical"};
    return std::string(kSeverity[r.eventId >> 30]) + "#" +
           (at == std::string::npos ? text : std::to_string(std::atoi(text.c_str() + at + 20)));
}

// Every file below `dir` with its content, and the directories met.
inline void ListStore(const std::string& dir, Files& files, std::set<std::string>& dirs) {
    DIR* listing = opendir(dir.c_str());
    if (!listing) return;
    dirs.insert(dir);
    while (dirent* e = readdir(listing)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            ListStore(path, files, dirs);
        else
            files[path] = ReadWholeFile(path);
    }
    closedir(listing);
}

inline void ListStore(const std::string& dir, Files& files) {
    std::set<std::string> dirs;
    ListStore(dir, files, dirs);
}

}  // namespace storerun
