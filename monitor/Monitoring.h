// Monitoring thread and cycle, IML list retrieval, new-event search and the
// report pass.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/PyForward.h"
#include "bridge/PyRelease.h"
#include "platform/platform.h"
#include "report/Setting.h"

extern int32_t g_iPreviousErrorCode;
extern IMLINFO* g_tagImlList;
extern DWORD g_dwMaxIndex;
extern DWORD g_dwNewEventIndex;
// Set by CheckAndReportIml when a stop request ended the pass before its
// last entry; the rest is handled at the next start.
extern int g_bPassStopped;

// Thread and cycle.
void* QmxMonitoringThread(void* arg);
int InitMonitoring();
// Releases the cycle's list, finalises the interpreter when InitMonitoring
// started it, sets the exit event. Ends the calling thread only when that is
// the monitoring thread (QmxMonitoringThread); elsewhere it returns.
void CloseMonitoringThread();
// The thread body without its final CloseMonitoringThread: start-up, then
// cycles until a stop is requested; returns when the loop ends (0 when the
// start-up refused to monitor, 1 otherwise).
int RunMonitoring();
// One monitoring cycle (steps "Check" to "Wait"); returns 0 when the loop
// must end because a stop was requested mid-cycle, 1 otherwise.
int RunMonitoringCycle();
// Stop request from the SIGTERM handler (async-signal-safe): interrupts a
// running collector call, so a hung controller does not hold the stop up.
void InterruptMonitoring();
// SIGHUP: re-read the settings and the definition file between cycles.
// SIGUSR1: end the wait and run a cycle now. Both async-signal-safe.
void RequestReload();
void RequestCycle();
// Called by a reload after the logs' settings are read again: the process
// entry reads its trace settings there.
void SetReloadTraceHook(void (*hook)());
// The restart after two 10001 results: RunServiceRestartCommand starts the
// init system's restart detached; a process that gave up root registers a
// hook that has its privileged part run it instead.
void RunServiceRestartCommand();
void SetServiceRestartHook(void (*hook)());

// IML list.
int32_t ExecutePythonScript(std::string& time, const char* credential0, const char* credential1);
int32_t GetImlList(PyObject* pModule, const char* credential0, const char* credential1);
void ParsePyListItem(DWORD index, PyObject* pItem);
void InitImlList(int count);
void ClearImlList();
// Frees the records of a big list at a cycle's end (kept for reuse when the
// collector gives the whole list every cycle).
void ReleaseBigImlList();

// New-event search and report pass.
int SearchNewEventNumber();
void CheckAndReportIml();

