// Small text helpers that log lines, registry values, the definition file and
// time handling are built on. Every odd input has a defined result (empty
// text or 0); none of them reports an error.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

std::string IntToString(int32_t value, int32_t radix, int32_t pad);
int32_t StringToInt(std::string text, int32_t radix);
std::string GetLeftString(std::string text, std::string delimiter);
std::string GetRightString(std::string text, std::string delimiter);
std::string GetSubString(std::string text, uint32_t position, uint32_t count);
std::string GetReplaceString(std::string text, uint32_t position, std::string replacement);
std::string GetEnclosedString(std::string text, std::string open, std::string close);
// Wide text to EUC-JP bytes, independent of the process locale; a character
// without an EUC-JP form becomes "?".
std::string WideCharToChar(const wchar_t* wide);
// Local time "2026-12-16 13:50:14" ("?" when it cannot be shown): the form of
// every time the status file, the notices and `qmxsmctl status` show.
std::string LocalTimeText(time_t when);
