// Monitoring thread and cycle, IML list retrieval, new-event search and the
// report pass.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/PyForward.h"
#include "platform/platform.h"
#include "report/Setting.h"

extern int32_t g_iPreviousErrorCode;
extern IMLINFO* g_tagImlList;
extern DWORD g_dwMaxIndex;
extern DWORD g_dwNewEventIndex;

// Thread and cycle.
void* QmxMonitoringThread(void* arg);
int InitMonitoring();
void CloseMonitoringThread();
// One monitoring cycle (steps "Check" to "Wait"); returns 0 when the loop
// must end because a stop was requested mid-cycle, 1 otherwise.
int RunMonitoringCycle();

// IML list.
int32_t ExecutePythonScript(std::string& time, const char* credential0, const char* credential1);
int32_t GetImlList(PyObject* pModule, const char* credential0, const char* credential1);
void ParsePyListItem(DWORD index, PyObject* pItem);
void InitImlList(int count);
void ClearImlList();

// New-event search and report pass.
int SearchNewEventNumber();
void CheckAndReportIml();

// Releases one interpreter reference; logs only when deallocation throws.
void QmxPyCLEAR(PyObject* pObject, const std::string& strName);
