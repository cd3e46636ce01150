// Flow log (the daemon's own operations) and detection log (IML entries the
// report pass handled); both appended line by line and rotated by size into
// numbered generations.
#pragma once

#include <string>

#include "platform/platform.h"

constexpr DWORD LOG_LEVEL_ERROR = 1;
constexpr DWORD LOG_LEVEL_INFO = 3;
constexpr DWORD LOG_LEVEL_DEBUG = 5;

extern std::string g_strLogFilePath;
extern DWORD g_dwLogLevel;
extern DWORD g_dwLogGeneration;
extern DWORD g_dwLogMaxSize;
extern DWORD g_dwLogCurrentSize;
extern DWORD g_bLogBackup;
extern DWORD g_dwDatGeneration;
extern DWORD g_dwDatMaxSize;
extern DWORD g_dwDatCurrentSize;
extern DWORD g_bDatBackup;

void WriteLog(const std::string& text, const std::string& label, DWORD level, int flag);
void WriteDat(const std::string& record);
void GetTraceLogInfo();
void GetBackupDatInfo();
DWORD GetLogFileSize(const std::string& path);
void BackupFile(const std::string& path, DWORD generations);
// Closes the log files that stay open between lines (each cycle's end and
// the thread's end).
void CloseLogFiles();
