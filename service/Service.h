// Process entry: internal trace settings, service mode, refusals, detaching,
// pid file, language, SIGTERM handler, then the service body.
#pragma once

#include "platform/platform.h"

void GetInternalLogInfo(char* lpPath, DWORD dwSize, DWORD* pdwMaxSize, DWORD* pdwGeneration);
int daemon_start(char* name);
void daemon_sigterm_handler_func(int signum);
