// Registry accessors: open the key, retry a failing step three times with
// 300 ms sleeps (a missing key or value fails at once), close the key. They
// log nothing; callers apply defaults.
#pragma once

#include "platform/platform.h"

// Keys and sizes every caller shares.
extern const char* const QMX_PARAMETERS_KEY;  // SYSTEM\CurrentControlSet\Services\QMXSystemManagementService\Parameters
extern const char* const QMX_LOG_KEY;         // SOFTWARE\VEQ\DUVArera\Log\qmxsmsrv
constexpr DWORD QMX_REG_STRING_SIZE = 128;
constexpr DWORD QMX_REG_EXPAND_SIZE = 4096;

int CheckSubKey(const char* lpKey);
int GetRegValue(const char* lpKey, const char* lpValueName, char* lpBuffer);  // buffer >= 128 bytes
int GetRegValue(const char* lpKey, const char* lpValueName, DWORD& dwValue);
int SetRegValue(const char* lpKey, const char* lpValueName, const char* lpText);
int SetRegValue(const char* lpKey, const char* lpValueName, DWORD dwValue);
int GetRegExpandSZValue(const char* lpKey, const char* lpValueName, char* lpBuffer);  // buffer of 4096 bytes
// Makes the values written below the key since its last flush durable (one
// sync per value and one of the key): call it once per pass or cycle, not
// per value. 1 on success.
int FlushRegKey(const char* lpKey);
