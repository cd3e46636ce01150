/*
 * Defines the process-wide directory text and event handles, empty or null until assigned
 * elsewhere.
 */
#include "common/Process.h"

std::string g_strQmxDir;
HANDLE volatile g_hServerStopEvent = nullptr;
HANDLE g_hExitThreadEvent = nullptr;
