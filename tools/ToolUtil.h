// Helpers shared by the qmxsmctl commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* kToolName = "qmxsmctl";

// "qmxsmctl: <message>" on standard error.
void ToolError(const std::string& message);
// Usage error: message, then a pointer to the command's --help.
int ToolUsageError(const std::string& command, const std::string& message);
bool IsHelpOption(const char* arg);
// Replaces control characters (and DEL) by blanks, so that text from files
// cannot steer the terminal.
std::string Printable(const std::string& text);
// EUC-JP text (as the daemon keeps it) in UTF-8 for the terminal;
// undecodable bytes become U+FFFD and set `bad`. Control characters are shown
// as C escapes.
std::string ShowText(const std::string& text, bool& bad);
// Decimal digits only, at most `max`.
bool ParseCount(const std::string& text, unsigned long max, unsigned long& value);
// Decimal or 0x-hexadecimal, within 32 bits unsigned.
bool ParseNumber32(const std::string& text, uint32_t& value);

// "permission denied (needs root)" when this user may not read `path` (the
// file or a directory on its way); empty when it may, or the file is missing.
// The collector would call such a file "not found".
std::string ReadPermissionProblem(const std::string& path);

// Writes `data` to `path` atomically with mode 0600: a private file in the
// same directory, flushed, then renamed over (or, without `replace`, linked
// to) the path. Without `replace` an existing file is left alone and the call
// fails with errno EEXIST. On failure `error` names the file and the reason.
bool WritePrivateFile(const std::string& path, const unsigned char* data, size_t size, bool replace,
                      std::string& error);
