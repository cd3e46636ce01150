// Service body: start (installation directory, events, alert library,
// settings, target table, monitoring thread) and the ordered release.
#pragma once

#include <pthread.h>

#include <string>

#include "platform/platform.h"
#include "report/Report.h"

extern std::string g_strQmxDir;
extern HANDLE volatile g_hServerStopEvent;
extern HANDLE g_hExitThreadEvent;
extern HMODULE g_hReportLib;
extern SendIndicationFunc g_SendIndication;

void GetQmxDirPath();
int LoadReportFunc();
pthread_t StartMonitoringThread();
void ServiceStart();
extern "C" void ServiceStop();
