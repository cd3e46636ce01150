// Service body: start (installation directory, events, alert library,
// settings, target table, monitoring thread) and the ordered release.
#pragma once

#include <pthread.h>

#include <string>

#include "common/Process.h"
#include "platform/platform.h"
#include "report/Report.h"


void GetQmxDirPath();
int LoadReportFunc();
pthread_t StartMonitoringThread();
void ServiceStart();
// Called by ServiceStart once the monitoring thread runs, just before it
// waits: the launching process learns from it that the start succeeded.
void SetServiceRunningHook(void (*hook)());
extern "C" void ServiceStop();
// True after ServiceStart returned without the monitoring thread, which a
// stop left inside a hung interpreter call: the process must then end at once
// (_exit), since its normal exit would run teardown under that thread.
bool MonitoringThreadLeft();
