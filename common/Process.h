// Process-wide values that every layer reads: the installation directory and
// the events that end the service and tell of the monitoring thread's end.
// The process entry (service/) sets them at start.
#pragma once

#include <string>

#include "platform/platform.h"

extern std::string g_strQmxDir;
extern HANDLE volatile g_hServerStopEvent;
extern HANDLE g_hExitThreadEvent;
