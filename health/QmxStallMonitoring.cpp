// Stall supervision. A stalled cycle is one that failed for a reason other
// than a login error; the monitoring thread classifies it and calls in here.
#include "health/QmxStallMonitoring.h"

#include <string>

#include "common/LogFile.h"
#include "common/Reg.h"
#include "common/StringOperation.h"
#include "health/HealthClock.h"
#include "health/SupervisionValue.h"
#include "report/Report.h"

// Limits how often cycles run after repeated stalls and reports a stall and its end once each.
// InitStallInfo has to run first, because both reports stay off until it has loaded the settings.
// From then on ReportStallEvent counts the stalls and, from the limit on, starts a wait, during
// which CheckStallInfo answers 0. The reported flag is kept in memory and in the registry, so a
// recovered report can still follow a stall reported before a restart.
#define QMX_TRACE_SOURCE "QmxStallMonitoring"

namespace {

constexpr DWORD kStallReportEventID = 0x800023A3;
constexpr DWORD kStallRecoveredEventID = 0x400023A4;
constexpr DWORD kDefaultCount = 100;
constexpr DWORD kDefaultWaitTime = 600;

}  // namespace

time_t (*g_pfnHealthTime)(time_t*) = ::time;

DWORD g_dwStallMonitoringCount = kDefaultCount;
DWORD g_dwStallErrorWaitTime = kDefaultWaitTime;
DWORD g_dwStallErrorSupport = 0;
DWORD g_dwStallErrorCount = 0;
DWORD g_dwStallErrorReported = 0;
// At 0 the elapsed time is the clock value itself, so no wait is running yet. Whichever
// supervision reaches its limit last restarts the wait for both.
time_t g_StartTime = 0;

void InitStallInfo() {
    WriteLog("Start", "InitStallInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, ">");
    // Stores its result in the global itself; the getters below return theirs.
    GetStallErrorWaitTime();
    g_dwStallErrorSupport = GetStallErrorSupport();
    g_dwStallErrorReported = GetStallErrorReport();
    g_dwStallMonitoringCount = GetStallMonitoringCount();
    WriteLog("End", "InitStallInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "<");
}

void GetStallErrorWaitTime() {
    g_dwStallErrorWaitTime = ReadSupervisionValue(
        {QMX_TRACE_SOURCE, "GetStallErrorWaitTime", "StallWaitTime", "StallWaitTime", kDefaultWaitTime, false, true});
}

DWORD GetStallErrorSupport() {
    return ReadSupervisionValue(
        {QMX_TRACE_SOURCE, "GetStallErrorSupport", "StallErrorSupport", "StallErrorSupport", 1, false, false});
}

DWORD GetStallErrorReport() {
    return ReadSupervisionValue(
        {QMX_TRACE_SOURCE, "GetStallErrorReport", "StallErrorReport", "StallErrorReport", 0, false, true});
}

DWORD GetStallMonitoringCount() {
    return ReadSupervisionValue({QMX_TRACE_SOURCE, "GetStallMonitoringCount", "StallErrorCount",
                                 "StallMonitoringCount", kDefaultCount, true, true});
}

// Reads the stored flag again on each call instead of trusting g_dwStallErrorReported, so a flag
// changed in the registry takes effect at the next stall.
int IsStallErrorReport() {
    if (g_dwStallErrorSupport == 0) return 0;
    return GetStallErrorReport() == 0 ? 1 : 0;
}

int SetStallErrorReport(DWORD dwFlag) {
    WriteLog("Start", "SetStallErrorReport", LOG_LEVEL_DEBUG, 0);
    // The recovered report follows the in-memory copy, even if the write fails.
    g_dwStallErrorReported = dwFlag;
    int result = SetRegValue(QMX_PARAMETERS_KEY, "StallErrorReport", dwFlag);
    WriteLog("End", "SetStallErrorReport", LOG_LEVEL_DEBUG, 0);
    return result;
}

int CheckStallInfo() {
    WriteLog("Start", "CheckStallInfo", LOG_LEVEL_DEBUG, 0);
    int result = 1;
    // With limit 100 and wait 600, stalls 1 to 99 return 1 at once. After stall 100 the answer is
    // 0 up to and including second 600, and 1 from second 601.
    if (g_dwStallErrorCount < g_dwStallMonitoringCount) {
        if (g_dwStallErrorCount > 0) WriteLog("RetryStall", "", LOG_LEVEL_INFO, 0);
    } else if (HealthElapsed(g_StartTime) <= g_dwStallErrorWaitTime) {
        WriteLog("StandbyStall", "", LOG_LEVEL_INFO, 0);
        QMX_TRACE(3, "StandbyStall");
        result = 0;
    } else {
        WriteLog("RestartStall", "", LOG_LEVEL_INFO, 0);
        QMX_TRACE(3, "RestartStall");
    }
    WriteLog("End", "CheckStallInfo", LOG_LEVEL_DEBUG, 0);
    return result;
}

void ReportStallEvent() {
    WriteLog("Start", "ReportStallEvent", LOG_LEVEL_DEBUG, 0);
    ++g_dwStallErrorCount;
    if (g_dwStallErrorCount >= g_dwStallMonitoringCount) {
        if (IsStallErrorReport() == 1) {
            ReportEventlog(kStallReportEventID, LastTimeReportText(), "", 1);
            SetStallErrorReport(1);
        }
        // Outside the report check, so attempts are slowed even with reports switched off or
        // already sent. Stall 101 starts a new wait, which leaves about one attempt per wait.
        g_StartTime = HealthNow();
    }
    WriteLog("End", "ReportStallEvent", LOG_LEVEL_DEBUG, 0);
}

void ReportStallRecoveredEvent() {
    WriteLog("Start", "ReportStallRecoveredEvent", LOG_LEVEL_DEBUG, 0);
    // Clearing the flag keeps later good cycles silent. g_dwStallErrorCount is left as it is here.
    if (g_dwStallErrorReported == 1) {
        ReportEventlog(kStallRecoveredEventID, LastTimeReportText(), "", 1);
        SetStallErrorReport(0);
    }
    WriteLog("End", "ReportStallRecoveredEvent", LOG_LEVEL_DEBUG, 0);
}
