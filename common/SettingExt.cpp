// Service-wide monitoring settings, read once at service start, and the
// service-start flag that tells whether a cycle ever completed here.
#include "common/SettingExt.h"

#include "common/LogFile.h"
#include "common/Reg.h"
#include "common/StringOperation.h"

#define QMX_TRACE_SOURCE "SettingExt"

// These initial values hold until GetMonitoringInfo assigns all three.
DWORD g_dwMonitoringCycle = 30000;
DWORD g_bJapaneseMessage = 0;
DWORD g_dwShowRecommendedAction = 0;
// Replaced by GetServiceStart before anything reads it.
DWORD g_dwServiceStart = 1;

namespace {

constexpr DWORD kMinimumIntervalSeconds = 10;
constexpr DWORD kDefaultCycleMs = 30000;

// Pads to two digits, so 1 logs as "01"; the signed cast makes values above 2147483647 print as
// negative.
std::string Number(DWORD value) { return IntToString(static_cast<int32_t>(value), 10, 1); }

}  // namespace

// Reads each setting independently: a failed read gives that setting its default and the others
// are still read.
void GetMonitoringInfo() {
    WriteLog("Start", "GetMonitoringInfo", LOG_LEVEL_DEBUG, 0);

    DWORD dwValue = 0;
    if (GetRegValue(QMX_PARAMETERS_KEY, "MonitorInterval", dwValue)) {
        // The floor applies to seconds, before the conversion: a stored 0 or 5 gives 10000 ms, 45
        // gives 45000.
        if (dwValue < kMinimumIntervalSeconds) dwValue = kMinimumIntervalSeconds;
        g_dwMonitoringCycle = dwValue * 1000;  // 32-bit on purpose: no upper bound
    } else {
        g_dwMonitoringCycle = kDefaultCycleMs;
    }
    WriteLog("Cycle=" + Number(g_dwMonitoringCycle), "", LOG_LEVEL_INFO, 0);

    dwValue = 0;
    // Only a stored 1 switches this on; 2 or a failed read gives 0.
    g_bJapaneseMessage = (GetRegValue(QMX_PARAMETERS_KEY, "JapaneseMessage", dwValue) && dwValue == 1) ? 1 : 0;
    WriteLog("JP=" + Number(g_bJapaneseMessage), "", LOG_LEVEL_INFO, 0);

    dwValue = 0;
    // Kept unnormalised, so a stored 2 stays 2.
    g_dwShowRecommendedAction = GetRegValue(QMX_PARAMETERS_KEY, "RecommendedAction", dwValue) ? dwValue : 0;
    WriteLog("Action=" + Number(g_dwShowRecommendedAction), "", LOG_LEVEL_INFO, 0);

    WriteLog("End", "GetMonitoringInfo", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(3, "MonitoringCycle : %d", static_cast<int>(g_dwMonitoringCycle));
    QMX_TRACE(3, "JapaneseMessage : %d", static_cast<int>(g_bJapaneseMessage));
    QMX_TRACE(3, "ShowRecommendedAction : %d", static_cast<int>(g_dwShowRecommendedAction));
}

void GetServiceStart() {
    WriteLog("Start", "GetServiceStart", LOG_LEVEL_DEBUG, 0);
    DWORD dwValue = 0;
    // A missing or unreadable value counts as 0, the state before SetServiceStart has ever
    // succeeded.
    g_dwServiceStart = GetRegValue(QMX_PARAMETERS_KEY, "ServiceStart", dwValue) ? dwValue : 0;
    WriteLog(Number(g_dwServiceStart), "GetServiceStart", LOG_LEVEL_INFO, 0);
    WriteLog("End", "GetServiceStart", LOG_LEVEL_DEBUG, 0);
    QMX_TRACE(3, "ServiceStart : %d", static_cast<int>(g_dwServiceStart));
}

// Stores the flag for later starts but leaves g_dwServiceStart as it was read. The write is not
// flushed here; durability needs FlushRegKey on the same key. Returns 1 on success, 0 on failure.
int SetServiceStart() {
    WriteLog("Start", "SetServiceStart", LOG_LEVEL_DEBUG, 0);
    // Repeated failures are retried with pauses, so the error branch may be reached only after 900
    // ms or more.
    if (!SetRegValue(QMX_PARAMETERS_KEY, "ServiceStart", static_cast<DWORD>(1))) {
        WriteLog("0x" + IntToString(static_cast<int32_t>(GetLastError()), 16, 1), "SetServiceStart", LOG_LEVEL_ERROR,
                 0);
        QMX_TRACE(1, "<SetServiceStart failed!");
        return 0;
    }
    WriteLog("OK", "SetServiceStart", LOG_LEVEL_INFO, 0);
    WriteLog("End", "SetServiceStart", LOG_LEVEL_DEBUG, 0);
    return 1;
}
