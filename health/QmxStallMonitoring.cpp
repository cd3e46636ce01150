// Stall supervision. A stalled cycle is one that failed for a reason other
// than a login error; the monitoring thread classifies it and calls in here.
#include "health/QmxStallMonitoring.h"

#include <string>

#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/Reg.h"
#include "common/StringOperation.h"
#include "health/HealthClock.h"
#include "report/Report.h"

#define QMX_TRACE_SOURCE "QmxStallMonitoring"

namespace {

constexpr DWORD kStallReportEventID = 0x800023A3;
constexpr DWORD kStallRecoveredEventID = 0x400023A4;
constexpr DWORD kDefaultCount = 100;
constexpr DWORD kDefaultWaitTime = 600;

std::string LastTimeText() { return "(Last Time:" + g_strCheckedTime + ")"; }

}  // namespace

time_t (*g_pfnHealthTime)(time_t*) = ::time;

DWORD g_dwStallMonitoringCount = kDefaultCount;
DWORD g_dwStallErrorWaitTime = kDefaultWaitTime;
DWORD g_dwStallErrorSupport = 0;
DWORD g_dwStallErrorCount = 0;
DWORD g_dwStallErrorReported = 0;
time_t g_StartTime = 0;

void InitStallInfo() {
    WriteLog("Start", "InitStallInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, ">");
    GetStallErrorWaitTime();
    g_dwStallErrorSupport = GetStallErrorSupport();
    g_dwStallErrorReported = GetStallErrorReport();
    g_dwStallMonitoringCount = GetStallMonitoringCount();
    WriteLog("End", "InitStallInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(0, "<");
}

void GetStallErrorWaitTime() {
    WriteLog("Start", "GetStallErrorWaitTime", LOG_LEVEL_DEBUG, 0);
    DWORD dwValue = kDefaultWaitTime;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "StallWaitTime", dwValue)) dwValue = kDefaultWaitTime;
    g_dwStallErrorWaitTime = dwValue;
    WriteLog("StallWaitTime=" + IntToString(static_cast<int32_t>(dwValue), 10, 1), "", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "StallWaitTime= %d", static_cast<int>(dwValue));
    WriteLog("End", "GetStallErrorWaitTime", LOG_LEVEL_DEBUG, 0);
}

DWORD GetStallErrorSupport() {
    WriteLog("Start", "GetStallErrorSupport", LOG_LEVEL_DEBUG, 0);
    DWORD dwValue = 1;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "StallErrorSupport", dwValue)) dwValue = 1;
    WriteLog("StallErrorSupport=" + IntToString(static_cast<int32_t>(dwValue), 10, 1), "", LOG_LEVEL_INFO, 0);
    WriteLog("End", "GetStallErrorSupport", LOG_LEVEL_DEBUG, 0);
    return dwValue;
}

DWORD GetStallErrorReport() {
    WriteLog("Start", "GetStallErrorReport", LOG_LEVEL_DEBUG, 0);
    DWORD dwValue = 0;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "StallErrorReport", dwValue)) dwValue = 0;
    WriteLog("StallErrorReport=" + IntToString(static_cast<int32_t>(dwValue), 10, 1), "", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "StallErrorReport= %d", static_cast<int>(dwValue));
    WriteLog("End", "GetStallErrorReport", LOG_LEVEL_DEBUG, 0);
    return dwValue;
}

DWORD GetStallMonitoringCount() {
    WriteLog("Start", "GetStallMonitoringCount", LOG_LEVEL_DEBUG, 0);
    DWORD dwValue = kDefaultCount;
    if (!GetRegValue(QMX_PARAMETERS_KEY, "StallErrorCount", dwValue) || dwValue == 0) dwValue = kDefaultCount;
    WriteLog("StallMonitoringCount=" + IntToString(static_cast<int32_t>(dwValue), 10, 1), "", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "StallMonitoringCount= %d", static_cast<int>(dwValue));
    WriteLog("End", "GetStallMonitoringCount", LOG_LEVEL_DEBUG, 0);
    return dwValue;
}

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
            ReportEventlog(kStallReportEventID, LastTimeText(), "", 1);
            SetStallErrorReport(1);
        }
        g_StartTime = HealthNow();
    }
    WriteLog("End", "ReportStallEvent", LOG_LEVEL_DEBUG, 0);
}

void ReportStallRecoveredEvent() {
    WriteLog("Start", "ReportStallRecoveredEvent", LOG_LEVEL_DEBUG, 0);
    if (g_dwStallErrorReported == 1) {
        ReportEventlog(kStallRecoveredEventID, LastTimeText(), "", 1);
        SetStallErrorReport(0);
    }
    WriteLog("End", "ReportStallRecoveredEvent", LOG_LEVEL_DEBUG, 0);
}
