// Service-wide monitoring settings and the persistent service-start flag.
#pragma once

#include "platform/platform.h"

extern DWORD g_dwMonitoringCycle;        // ms
extern DWORD g_bJapaneseMessage;         // 0/1
extern DWORD g_dwShowRecommendedAction;  // as stored
extern DWORD g_dwServiceStart;           // flag

void GetMonitoringInfo();
void GetServiceStart();
int SetServiceStart();
