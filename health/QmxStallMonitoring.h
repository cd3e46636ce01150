// Stall supervision: consecutive failed cycles, one stall report, slowed
// attempts, a recovered report at the first good cycle.
#pragma once

#include <ctime>

#include "platform/platform.h"

extern DWORD g_dwStallMonitoringCount;
extern DWORD g_dwStallErrorWaitTime;
extern DWORD g_dwStallErrorSupport;
extern DWORD g_dwStallErrorCount;
extern DWORD g_dwStallErrorReported;
extern time_t g_StartTime;  // shared with login supervision

void InitStallInfo();
void GetStallErrorWaitTime();
DWORD GetStallErrorSupport();
DWORD GetStallErrorReport();
DWORD GetStallMonitoringCount();
int IsStallErrorReport();
int SetStallErrorReport(DWORD dwFlag);
int CheckStallInfo();
void ReportStallEvent();
void ReportStallRecoveredEvent();
