// The daemon's values as a new process has them: the checked entry and the
// pass's progress forgotten, the service-start flag read from the store, a
// fresh stop event; then the monitoring start, which loads the rest from the
// store. Returns InitMonitoring's result (1 on success).
#pragma once

#include "bridge/QmxDateTime.h"
#include "common/Process.h"
#include "common/Reg.h"
#include "common/SettingExt.h"
#include "monitor/Monitoring.h"
#include "platform/platform.h"
#include "report/Ledger.h"
#include "report/Report.h"

inline int StartAsNewProcess() {
    g_tagCheckedIml = IMLINFO();
    ResetCheckedProgress();
    g_strCheckedTime.clear();
    g_strServiceStartTime.clear();
    g_bCurrentReport = 0;
    DWORD start = 0;
    GetRegValue(QMX_PARAMETERS_KEY, "ServiceStart", start);
    g_dwServiceStart = start;
    CloseHandle(g_hServerStopEvent);
    g_hServerStopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    return InitMonitoring();
}
