// Process entry: command line, internal trace settings, service mode,
// refusals, pid file, detaching, language, SIGTERM handler, then the service
// body.
#pragma once

#include "platform/platform.h"

// -1: go on and start (foreground set from -f/--foreground); otherwise the
// exit status (0 after --help or --version, 2 for an unknown argument, with
// the usage on standard error).
int ParseServiceArguments(int argc, char** argv, bool& foreground);
void GetInternalLogInfo(char* lpPath, DWORD dwSize, DWORD* pdwMaxSize, DWORD* pdwGeneration);
int daemon_start(char* name);
// daemon_start, or with `foreground` without fork and detach.
int daemon_run(char* name, bool foreground);
void daemon_sigterm_handler_func(int signum);

// SIGHUP and SIGUSR1 blocked from the start of main until their handlers
// are installed, so an early one waits instead of ending the process.
void BlockRequestSignals();
void UnblockRequestSignals();
// Opens the trace from the internal trace settings (`flags` of TraceLogInit);
// ReloadTraceSettings reads them again at a reload with the same flags.
void InitTraceFromSettings(int flags);
void ReloadTraceSettings();
