// Reading back the alert-delivery log: one JSON object per line,
//   {"time":"...","source":"...","event_id":"0x...","event_type":1,
//    "num_strings":2,"strings":["...","","","",""]}
// written by libsorrel. Unknown members are skipped, so a newer writer does
// not break the tool.
#pragma once

#include <string>
#include <vector>

struct Indication {
    std::string time;
    std::string source;
    std::string eventId;
    long eventType = 0;
    std::vector<std::string> strings;
};

// Parses one line; false when it is not such an object.
bool ParseIndicationLine(const std::string& line, Indication& out);

// "<time>  <event id>  <type word>  <source>  <text>", the text being the
// description of a target-event report, else the first line of the first
// non-empty string. Control characters are shown as
// blanks, so a report text cannot steer the terminal.
std::string FormatIndication(const Indication& indication);

// The last `count` non-empty lines of the file, oldest first. Reads only the
// tail of a large file. False with `error` (naming the file) when it cannot
// be read; a missing file sets `missing`.
bool TailLines(const std::string& path, size_t count, std::vector<std::string>& lines, bool& missing,
               std::string& error);
